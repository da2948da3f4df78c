// A stand-in for an outside program (FFmpeg, the Codex CLI, a worker) where no POSIX shell runs
// the tests' scripts: Windows. The tests copy it under the program's name ("ffmpeg.exe") and
// write what it is to do beside the copy, in "<name>.steps" (UTF-8, one step a line):
//
//   args FILE           writes the arguments to FILE, each followed by a NUL byte
//   list-args           writes the arguments to standard output, each as "[argument]\n"
//   pid FILE            writes this process's id to FILE ("-": to standard output, with "\n")
//   spawn PROGRAM       starts PROGRAM without waiting for it and writes "<own id> <its id>\n"
//   out-env NAME...     writes the variables' values joined by "|", "unset" for a missing one
//   out-cwd             writes the working folder
//   out TEXT / err TEXT writes TEXT to standard output / error (\n, \r, \\ and \xHH understood)
//   fill out|err N C    writes N bytes C
//   cat                 copies standard input to standard output
//   err-file FILE       copies FILE to standard error
//   write N TEXT        writes TEXT into the file named by argument N (1 = the first)
//   stdin-to N          copies standard input into the file named by argument N
//   remove N            removes the file named by argument N
//   sleep MS            waits MS milliseconds
//   run PROGRAM [ARG]   runs PROGRAM with ARG and then every argument this program got, and
//                       ends with its exit code (a "-re" FFmpeg: run C:\...\ffmpeg.exe -re)
//   crash               ends the way a crashed program does
//   exit N              ends with exit code N
//
// N may be "$": the last argument. A step prefixed by "?N=VALUE " runs only when argument N is VALUE, by "!N=VALUE "
// only when it is not. Plain C++ and the system's calls only: the copy needs no library beside it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#endif

namespace {

#ifdef _WIN32
std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// The C runtime's splitting of a command line, undone: what CommandLineToArgvW reads back.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}
#endif

struct Program {
  std::string self;               // this program's path, UTF-8
  std::vector<std::string> args;  // its arguments, UTF-8, args[0] being the first
};

Program program_of(int argc, char** argv) {
  Program program;
#ifdef _WIN32
  (void)argc;
  (void)argv;
  int count = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  wchar_t path[32768];
  const DWORD length = ::GetModuleFileNameW(nullptr, path, 32768);
  program.self = utf8(std::wstring(path, length));
  for (int i = 1; i < count; ++i) program.args.push_back(utf8(wargv[i]));
  ::LocalFree(wargv);
#else
  program.self = argv[0];
  for (int i = 1; i < argc; ++i) program.args.emplace_back(argv[i]);
#endif
  return program;
}

std::ofstream open_out(const std::string& path) {
#ifdef _WIN32
  return std::ofstream(wide(path).c_str(), std::ios::binary);
#else
  return std::ofstream(path, std::ios::binary);
#endif
}

std::ifstream open_in(const std::string& path) {
#ifdef _WIN32
  return std::ifstream(wide(path).c_str(), std::ios::binary);
#else
  return std::ifstream(path, std::ios::binary);
#endif
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 'x' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string read_stdin() {
  std::ostringstream all;
  all << std::cin.rdbuf();
  return all.str();
}

[[noreturn]] void crash() {
#ifdef _WIN32
  // The exit status of an access violation, without the system's crash reporter.
  ::TerminateProcess(::GetCurrentProcess(), 0xC0000005u);
#else
  ::raise(SIGKILL);
#endif
  std::abort();
}

int run(const std::string& program, const std::vector<std::string>& arguments) {
  std::cout.flush();
  std::cerr.flush();
#ifdef _WIN32
  std::wstring line = quoted(wide(program));
  for (const std::string& argument : arguments) line += L" " + quoted(wide(argument));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &child)) {
    std::cerr << "cannot start " << program << "\n";
    return 127;
  }
  ::WaitForSingleObject(child.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(child.hProcess, &code);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return static_cast<int>(code);
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
#endif
}

long long own_id() {
#ifdef _WIN32
  return ::GetCurrentProcessId();
#else
  return ::getpid();
#endif
}

// Starts `program` alone and leaves it running; its process id.
long long spawn(const std::string& program) {
#ifdef _WIN32
  std::wstring line = quoted(wide(program));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                        &child))
    return -1;
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  return child.dwProcessId;
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
#endif
}

std::optional<std::string> environment(const std::string& name) {
#ifdef _WIN32
  const std::wstring wname = wide(name);
  const DWORD size = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  value.resize(::GetEnvironmentVariableW(wname.c_str(), value.data(), size));
  return utf8(value);
#else
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
#endif
}

std::string working_folder() {
#ifdef _WIN32
  wchar_t folder[32768];
  return utf8(std::wstring(folder, ::GetCurrentDirectoryW(32768, folder)));
#else
  char folder[4096];
  return ::getcwd(folder, sizeof(folder)) ? folder : "";
#endif
}

std::string steps_file(const std::string& self) {
  const size_t slash = self.find_last_of("/\\");
  const size_t dot = self.find_last_of('.');
  const std::string stem =
      dot != std::string::npos && (slash == std::string::npos || dot > slash) ? self.substr(0, dot) : self;
  return stem + ".steps";
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const Program program = program_of(argc, argv);
  const auto argument = [&](const std::string& number) -> std::string {
    if (number == "$") return program.args.empty() ? std::string() : program.args.back();
    const size_t n = std::stoul(number);
    return n >= 1 && n <= program.args.size() ? program.args[n - 1] : std::string();
  };
  std::ifstream steps = open_in(steps_file(program.self));
  if (!steps) {
    std::cerr << "no steps beside " << program.self << "\n";
    return 125;
  }
  std::string line;
  while (std::getline(steps, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == '?' || line[0] == '!')) {
      const size_t equals = line.find('=');
      const size_t space = line.find(' ', equals);
      const bool same = argument(line.substr(1, equals - 1)) == line.substr(equals + 1, space - equals - 1);
      if (same != (line[0] == '?')) continue;
      line = line.substr(space + 1);
    }
    const size_t space = line.find(' ');
    const std::string step = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    const size_t second = rest.find(' ');
    const std::string first_word = rest.substr(0, second);
    const std::string after_first = second == std::string::npos ? std::string() : rest.substr(second + 1);
    if (step == "args") {
      std::ofstream file = open_out(rest);
      for (const std::string& a : program.args) file << a << '\0';
    } else if (step == "list-args") {
      for (const std::string& a : program.args) std::cout << '[' << a << "]\n";
      std::cout.flush();
    } else if (step == "pid") {
      if (rest == "-") {
        std::cout << own_id() << '\n' << std::flush;
      } else {
        open_out(rest) << own_id();
      }
    } else if (step == "spawn") {
      std::cout << own_id() << ' ' << spawn(rest) << '\n' << std::flush;
    } else if (step == "out-env") {
      std::istringstream names(rest);
      std::string name;
      std::string separator;
      while (names >> name) {
        const std::optional<std::string> value = environment(name);
        std::cout << separator << value.value_or("unset");
        separator = "|";
      }
      std::cout << std::flush;
    } else if (step == "out-cwd") {
      std::cout << working_folder() << '\n' << std::flush;
    } else if (step == "out") {
      std::cout << unescape(rest) << std::flush;
    } else if (step == "err") {
      std::cerr << unescape(rest) << std::flush;
    } else if (step == "fill") {
      const size_t count_end = after_first.find(' ');
      const std::string bytes(std::stoul(after_first.substr(0, count_end)), after_first.at(count_end + 1));
      (first_word == "err" ? std::cerr : std::cout) << bytes << std::flush;
    } else if (step == "cat") {
      std::cout << read_stdin() << std::flush;
    } else if (step == "err-file") {
      std::cerr << open_in(rest).rdbuf() << std::flush;
    } else if (step == "write") {
      open_out(argument(first_word)) << unescape(after_first);
    } else if (step == "stdin-to") {
      open_out(argument(first_word)) << read_stdin();
    } else if (step == "remove") {
#ifdef _WIN32
      ::DeleteFileW(wide(argument(first_word)).c_str());
#else
      std::remove(argument(first_word).c_str());
#endif
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(rest)));
    } else if (step == "run") {
      std::vector<std::string> arguments;
      if (!after_first.empty()) arguments.push_back(after_first);
      arguments.insert(arguments.end(), program.args.begin(), program.args.end());
      return run(first_word, arguments);
    } else if (step == "crash") {
      crash();
    } else if (step == "exit") {
      return std::stoi(rest);
    } else if (!step.empty()) {
      std::cerr << "unknown step: " << step << "\n";
      return 126;
    }
  }
  return 0;
}
