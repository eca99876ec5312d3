// The name checks: whether two names are one file, by identity and by the
// bytes, before the outputs are created (namesClash) and again as each is
// created (lateClash); and the viewer's one check (outputIsInput). What
// each system knows of a name and a file (its identity, a loop device's
// backing file, where a new name would lead) is behind system_files.h.
#pragma once

#include <initializer_list>

#include "files.h"

// True when the two identities are one file: both known and equal, or
// either unresolved (a chain of loop devices too long to follow).
bool sameIdentity(const FileIdentity& a, const FileIdentity& b);

// True when the outputs named `palette` and `pixels` would destroy the open
// bitmap or each other: an existing file is compared by identity, and then
// by its bytes; one that does not exist yet by the directory it would be
// created in (by identity) and its last name, after following dangling
// symbolic links as creating it would. A chain of loop devices too long to
// follow clashes with everything. What each name shows now is noted for
// createFile's check.
//
// The bytes are compared for an existing, non-empty regular file with the
// size of the other, and only in part, so that the cost is the same for
// any size: the first and the last 64 KiB and 16 blocks of 4 KiB spread
// between them. Two files equal at every sampled byte are taken as one: a
// file that equals the bitmap there (a byte-for-byte copy) is refused too,
// which loses nothing. Interrupts are acted on between the blocks and after
// the last, so that none waits on the comparison and nothing is drawn after one.
bool namesClash(const ByteFile& bitmap, const char* palette, const char* pixels);

// The late check of createFile, on the output `made` just opened by its
// name (made.name) and not yet truncated: true when it is the file that one
// of `others` holds or last held, by identity, or by the bytes when the name
// shows a file that namesClash did not see there (one that did not exist
// then, another file, or the same one changed since).
bool lateClash(const ByteFile& made, std::initializer_list<const ByteFile*> others);

// True when the output named `output` is the file named `input`, by the
// tests that namesClash makes of an output and the bitmap: an existing
// output by identity (a loop device is the file behind it), then by its
// bytes when both are regular files of one size, compared in part as
// namesClash compares them; an input behind a chain of loop devices too
// long to follow clashes with every output. A name that leads to no file
// yet is no input: creating it destroys nothing.
bool outputIsInput(const char* output, const char* input);
