// The one table of signals that both programs follow: tavikone (ending.cpp)
// and tavikone-view (view/posix.cpp) each give every use its own action.
#pragma once

#include <csignal>

// What a signal is to the programs. Every signal that the table does not
// list ends the process by default, the real-time ones and any the system
// adds included: it is `fatal`, and the program cleans up before that
// default action.
enum class SignalUse {
    interrupt, // asks the program to end
    jobStop,   // stops the program
    continued, // the program goes on after a stop
    resized,   // the terminal's size changed
    ignored,   // a write to a pipe with no reader, or past the size limit, fails and is reported
    leftAlone, // as the system has it: ignored by default, or it cannot be caught
    fatal,     // every signal not listed
};

struct SignalRule {
    int sig;
    SignalUse use;
};

inline constexpr SignalRule signalRules[] = {
    {SIGINT, SignalUse::interrupt},
    {SIGTERM, SignalUse::interrupt},
    {SIGHUP, SignalUse::interrupt},
    {SIGTSTP, SignalUse::jobStop},
    {SIGTTIN, SignalUse::jobStop},
    {SIGTTOU, SignalUse::jobStop},
    {SIGCONT, SignalUse::continued},
    {SIGWINCH, SignalUse::resized},
    {SIGPIPE, SignalUse::ignored},
    {SIGXFSZ, SignalUse::ignored},
    {SIGCHLD, SignalUse::leftAlone}, // ignored by default
    {SIGURG, SignalUse::leftAlone},
    {SIGSTOP, SignalUse::leftAlone}, // cannot be caught
    {SIGKILL, SignalUse::leftAlone},
#ifdef SIGINFO
    // The BSDs and macOS: the status key (Ctrl-T) and SIGIO, ignored by default.
    {SIGINFO, SignalUse::leftAlone},
    {SIGIO, SignalUse::leftAlone},
#endif
};

inline SignalUse signalUse(int sig) {
    for (const SignalRule& rule : signalRules)
        if (rule.sig == sig) return rule.use;
    return SignalUse::fatal;
}

// True when `sig` was ignored when the program started: it stays ignored,
// as nohup and `trap '' SIG` are the caller's choice.
inline bool ignoredAtStart(int sig) {
    struct sigaction current {};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}
