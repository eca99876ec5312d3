#!/usr/bin/env python3
"""manual-messages.py SOURCE: both manual pages of tavikone-view, English and
French, list every message the viewer can print, in their DIAGNOSTICS.

The messages are read from the viewer's code (view/*.cpp): each refuse(...)
and writeError(...) is a message, its string literals kept and every other
part of it standing for any text (a name, a number, a reason); each literal
given to `why`, the reason a step fails with, is a reason. Every message
must be one entry of the page (a .B or .BI line, its italic parts standing
for the variable ones), and every reason must appear in the section."""
import glob
import os
import re
import sys

# ---------------------------------------------------------------------------
# The code


def tokens(code):
    """The C++ tokens: ('str', value) for a string literal, ('id', name),
    ('op', text); comments and character literals left out."""
    out, i, n = [], 0, len(code)
    while i < n:
        c = code[i]
        if code.startswith('//', i):
            i = code.find('\n', i)
            i = n if i < 0 else i
        elif code.startswith('/*', i):
            i = code.find('*/', i) + 2
        elif c == '"' or c == "'":
            j, value = i + 1, ''
            while code[j] != c:
                if code[j] == '\\':
                    value += {'n': '\n', 't': '\t', '\\': '\\', '"': '"', "'": "'"}.get(code[j + 1], '\\' + code[j + 1])
                    j += 2
                else:
                    value += code[j]
                    j += 1
            if c == '"':
                out.append(('str', value))
            i = j + 1
        elif c.isalpha() or c == '_':
            j = i
            while j < n and (code[j].isalnum() or code[j] == '_'):
                j += 1
            out.append(('id', code[i:j]))
            i = j
        elif c.isspace():
            i += 1
        else:
            two = code[i:i + 2]
            if two in ('==', '!=', '<=', '>=', '+=', '->', '::', '&&', '||'):
                out.append(('op', two))
                i += 2
            else:
                out.append(('op', c))
                i += 1
    return out


def operands(expression):
    """The operands of a sum at its top level: each a list of tokens."""
    parts, depth, current = [], 0, []
    for kind, text in expression:
        if kind == 'op' and text in '([{':
            depth += 1
        elif kind == 'op' and text in ')]}':
            depth -= 1
        if depth == 0 and (kind, text) == ('op', '+'):
            parts.append(current)
            current = []
        else:
            current.append((kind, text))
    parts.append(current)
    return parts


def literal(operand, constants):
    """The text of an operand made only of string literals (or a constant
    that holds one), else None."""
    if operand and all(kind == 'str' for kind, _ in operand):
        return ''.join(text for _, text in operand)
    if len(operand) == 1 and operand[0][0] == 'id' and operand[0][1] in constants:
        return constants[operand[0][1]]
    return None


def messages_and_reasons(files):
    messages, reasons = [], []
    for path in files:
        toks = tokens(open(path, encoding='utf-8').read())
        constants = {}
        for i in range(len(toks) - 5):
            # const char NAME[] = "...";
            if toks[i] == ('id', 'char') and toks[i + 2:i + 5] == [('op', '['), ('op', ']'), ('op', '=')]:
                j = i + 5
                value = ''
                while toks[j][0] == 'str':
                    value += toks[j][1]
                    j += 1
                if value:
                    constants[toks[i + 1][1]] = value
        for i, (kind, text) in enumerate(toks):
            if kind == 'id' and text in ('refuse', 'writeError') and toks[i + 1] == ('op', '(') and \
                    (i == 0 or toks[i - 1] not in (('id', 'void'), ('id', 'bool'))):
                depth, j = 0, i + 1
                while True:
                    if toks[j] == ('op', '('):
                        depth += 1
                    elif toks[j] == ('op', ')'):
                        depth -= 1
                        if depth == 0:
                            break
                    j += 1
                pattern = 'tavikone-view: ' if text == 'refuse' else ''
                pieces = [literal(o, constants) for o in operands(toks[i + 2:j])]
                if all(p is None for p in pieces):
                    continue  # a message made elsewhere
                for piece in pieces:
                    pattern += '.+' if piece is None else re.escape(piece)
                messages.append((path, re.sub(r'(\.\+)+', '.+', pattern)))
            if kind == 'id' and text == 'why' and toks[i + 1] == ('op', '=') and \
                    (i == 0 or toks[i - 1] != ('op', '->')):
                j = i + 2
                while toks[j] != ('op', ';'):
                    j += 1
                joined = ''
                for k in range(i + 2, j + 1):
                    if toks[k][0] == 'str':
                        joined += toks[k][1]
                    elif joined:
                        reasons.append((path, joined))
                        joined = ''
    return messages, reasons

# ---------------------------------------------------------------------------
# The pages


def unescape(text):
    for escape, plain in ((r'\-', '-'), (r'\ ', ' '), (r'\(aq', "'"), (r'\&', ''), (r'\e', '\\')):
        text = text.replace(escape, plain)
    return text


def arguments(line):
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', line)]


def diagnostics(page):
    """The entries of the page's DIAGNOSTICS (its .B and .BI lines, as
    shown) and the whole section as text."""
    section, inside = [], False
    for line in open(page, encoding='utf-8'):
        line = line.rstrip('\n')
        if line.startswith('.SH'):
            inside = 'DIAGNOSTIC' in line
            continue
        if inside:
            section.append(line)
    entries, text = [], []
    for line in section:
        macro = re.match(r'\.(B|I|BI|IB|BR|RB|IR|RI)\s+(.*)', line)
        if macro:
            args = arguments(macro.group(2))
            shown = unescape((' ' if len(macro.group(1)) == 1 else '').join(args))
            entries.append(shown)
            text.append(shown)
        elif not line.startswith('.'):
            text.append(unescape(line))
    return entries, ' '.join(text)


def main():
    source = sys.argv[1]
    messages, reasons = messages_and_reasons(sorted(glob.glob(os.path.join(source, 'view', '*.cpp'))))
    if len(messages) < 10:
        print(f'only {len(messages)} messages found in the code: the search has lost them')
        return 1
    missing = []
    for page in ('doc/tavikone-view.1.in', 'doc/fr/tavikone-view.1.in'):
        entries, text = diagnostics(os.path.join(source, page))
        for path, pattern in messages:
            if not any(re.fullmatch(pattern, entry) for entry in entries):
                missing.append(f'{page}: no entry for the message of {os.path.basename(path)}: {pattern}')
        for path, reason in reasons:
            if reason not in text:
                missing.append(f'{page}: the reason of {os.path.basename(path)} is not named: {reason}')
    for line in missing:
        print(line)
    return 1 if missing else 0


sys.exit(main())
