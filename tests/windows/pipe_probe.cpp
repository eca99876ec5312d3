// Runs tavikone.exe (the first argument) with both outputs named pipes of
// one instance each, as a program that serves a pipe to one client makes
// them, and reads what comes through them. Each output must be opened once:
// an open made only to look at a name would use up the one connection, and
// the real open would then fail. Ends with 0 when the program ends with 0
// and the pipes carried the palette and the pixels; otherwise says what
// went wrong and ends with 1.
#include <cstdio>
#include <string>
#include <thread>
#include <windows.h>

namespace {

std::wstring widen(const char* s) {
    std::wstring out;
    for (; *s; ++s) out += static_cast<wchar_t>(*s == '/' ? '\\' : *s);
    return out;
}

// A pipe's server side and what its client wrote.
struct Served {
    HANDLE pipe;
    std::wstring name;
    std::string got;
    bool connected = false;
};

void serve(Served& s) {
    s.connected = ConnectNamedPipe(s.pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    char buf[4096];
    DWORD n = 0;
    while (s.connected && ReadFile(s.pipe, buf, sizeof buf, &n, nullptr) && n > 0) s.got.append(buf, n);
}

void put32(std::string& s, size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xFF);
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    // An 8 x 4 bitmap: palette entry k is blue k, green k + 1, red k + 2; pixels 0 to 31.
    std::string bitmap(1078, '\0'), palette, pixels, flipped;
    bitmap[0] = 'B';
    bitmap[1] = 'M';
    put32(bitmap, 2, 1078 + 32);
    put32(bitmap, 10, 1078);
    put32(bitmap, 14, 40);
    put32(bitmap, 18, 8);
    put32(bitmap, 22, 4);
    bitmap[26] = 1;
    bitmap[28] = 8;
    for (int k = 0; k < 256; ++k) {
        bitmap[54 + 4 * k] = static_cast<char>(k);
        bitmap[55 + 4 * k] = static_cast<char>(k + 1);
        bitmap[56 + 4 * k] = static_cast<char>(k + 2);
        palette += {static_cast<char>(k + 2), static_cast<char>(k + 1), static_cast<char>(k)};
    }
    for (int i = 0; i < 32; ++i) pixels += static_cast<char>(i);
    for (int row = 3; row >= 0; --row) flipped += pixels.substr(static_cast<size_t>(row) * 8, 8);
    bitmap += pixels;

    wchar_t folder[MAX_PATH], bitmapName[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"tvk", 0, bitmapName);
    HANDLE file = CreateFileW(bitmapName, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(file, bitmap.data(), static_cast<DWORD>(bitmap.size()), &written, nullptr);
    CloseHandle(file);

    Served served[2];
    const wchar_t* kinds[2] = {L"pal", L"raw"};
    for (int i = 0; i < 2; ++i) {
        served[i].name = L"\\\\.\\pipe\\tavikone-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" + kinds[i];
        served[i].pipe = CreateNamedPipeW(served[i].name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                                          4096, 4096, 0, nullptr);
        if (served[i].pipe == INVALID_HANDLE_VALUE) {
            printf("cannot create a named pipe: %lu\n", GetLastError());
            return 1;
        }
    }
    std::thread readers[2] = {std::thread(serve, std::ref(served[0])), std::thread(serve, std::ref(served[1]))};

    // No console for the program: its standard handles on NUL.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = start.hStdOutput = start.hStdError = null;
    std::wstring exe = argv[1][0] == '/' ? L"Z:" + widen(argv[1]) : widen(argv[1]);
    std::wstring line = L"\"" + exe + L"\" \"" + bitmapName + L"\" " + served[0].name + L" " + served[1].name;
    PROCESS_INFORMATION run{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &start,
                        &run)) {
        printf("cannot start %ls: %lu\n", exe.c_str(), GetLastError());
        return 1;
    }
    DWORD status = 1;
    if (WaitForSingleObject(run.hProcess, 20000) != WAIT_OBJECT_0) {
        TerminateProcess(run.hProcess, 1);
        printf("the program did not end within 20 s\n");
    }
    GetExitCodeProcess(run.hProcess, &status);
    // A pipe the program never opened is opened here, so that its reader ends.
    for (Served& s : served) {
        HANDLE late = CreateFileW(s.name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (late != INVALID_HANDLE_VALUE) CloseHandle(late);
    }
    for (std::thread& t : readers) t.join();
    DeleteFileW(bitmapName);

    bool ok = status == 0 && served[0].got == palette && served[1].got == flipped;
    if (!ok)
        printf("status %lu, %zu palette bytes (%s), %zu pixel bytes (%s)\n", status, served[0].got.size(),
               served[0].got == palette ? "right" : "wrong", served[1].got.size(),
               served[1].got == flipped ? "right" : "wrong");
    return ok ? 0 : 1;
}
