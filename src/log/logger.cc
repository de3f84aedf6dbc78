// The process-wide log file.
//
// Lines are written as UTF-8 whatever the user's locale, each ending with a
// single "\n" (this platform's line end), whole within one append to the
// file so that a line is never split. Wide messages are formatted with 8-bit "%s"
// arguments read as UTF-8; the process locale is neither read nor changed.

#include "log/logger.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <string>

#include "platform/data_folders.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace cvie {

using platform::AppendFile;
using platform::DeleteFileAt;
using platform::GetCurrentThreadId;
using platform::GetFileSize;
using platform::NamedMutex;
using platform::NamedMutexLock;
using platform::RenameFile;

namespace {

constexpr uint64_t kRotateAboveBytes = 2000000;
// A running process looks at the file's size after each this many bytes of
// its own lines (one stat and one fstat, under the mutex).
constexpr uint64_t kCheckEveryBytes = 64 * 1024;
constexpr size_t kMaxMessageChars = 4095;
constexpr int kThreshold = LOG_NOTICE;

// "mm/dd/yy-hh:mm:ss" in local time. A thread keeps the text of the second it
// last wrote in: the lines of one request come within microseconds.
const char* DateTimeText() {
  thread_local time_t last = -1;
  thread_local char text[80];
  const time_t now = time(nullptr);
  if (now != last) {
    struct tm local;
    platform::LocalTime(now, &local);
    snprintf(text, sizeof text, "%02d/%02d/%02d-%02d:%02d:%02d", local.tm_mon + 1,
             local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min,
             local.tm_sec);
    last = now;
  }
  return text;
}

std::atomic<Logger*> g_logger{nullptr};

}  // namespace

struct Logger::State {
  std::atomic<int> enabled{0};
  int threshold = 0;
  std::unique_ptr<AppendFile> file;   // null when the log could not be opened
  std::atomic<bool> closed{false};    // set at process exit: nothing more is written
  std::unique_ptr<NamedMutex> mutex;  // "MutexToLog": switching generations
  std::mutex write_mutex;             // guards pending, writing and unchecked
  std::string pending;                // lines added while another thread writes
  std::string batch;                  // the lines being written (by the writer alone)
  bool writing = false;               // a thread is writing: only it uses `file`
  DWORD writer_process = 0;           // the process that thread is in
  std::wstring path;                  // "log1.txt"
  std::wstring previous_path;         // "log2.txt"
  uint64_t unchecked = 0;  // bytes written since the last look; under write_mutex

  // Called with both mutexes held. When the current file has grown past the
  // limit, it becomes the previous generation and writing goes on in a new
  // current file; when another process did that meanwhile, writing moves to
  // the file now current.
  void SwitchGenerationsIfLarge() {
    uint64_t size = 0;
    const bool ours = file->IsAt(path, &size);
    if (size > kRotateAboveBytes) {
      DeleteFileAt(previous_path);
      if (!RenameFile(path, previous_path, false)) return;
      file->Reopen(path);
    } else if (!ours) {
      file->Reopen(path);
    }
  }

  // Adds one whole line for the file. The thread that finds nobody writing
  // writes it, and goes on writing, in one append each time, what other
  // threads added meanwhile, until nothing is left: a thread never waits for
  // another's write, busy threads share appends instead of taking turns at
  // them, and a line is in the file by the time its own call returns unless
  // another thread is writing it. The file is touched (written, switched)
  // only by the writing thread. It looks at the file's size after each
  // kCheckEveryBytes of this process's lines.
  void WriteLine(int level, const char* line, size_t size) {
    std::unique_lock<std::mutex> lock(write_mutex);
    if (!Writes(level)) return;
    const DWORD process = platform::GetCurrentProcessId();
    if (writing && writer_process != process) {
      // A child of fork() made while a thread was writing: that thread goes
      // on in the parent, with the lines it had; here nobody writes them.
      pending.clear();
      batch.clear();
      writing = false;
    }
    pending.append(line, size);
    if (writing) return;
    writing = true;
    writer_process = process;
    while (!pending.empty()) {
      batch.swap(pending);
      lock.unlock();
      file->Write(batch.data(), batch.size());
      lock.lock();
      unchecked += batch.size();
      batch.clear();
      if (unchecked >= kCheckEveryBytes) {
        unchecked = 0;
        NamedMutexLock switching(mutex.get());
        SwitchGenerationsIfLarge();
      }
    }
    writing = false;
  }

  bool Writes(int level) const {
    return file && !closed.load(std::memory_order_relaxed) &&
           enabled.load(std::memory_order_relaxed) != 0 && level >= threshold;
  }
};

Logger& Logger::Instance() {
  // Function-local static: its initialisation runs once even when several
  // threads make the first call together. The logger is never deleted, so
  // code running during process exit may still call it; at exit it only
  // stops writing.
  static Logger* const logger = [] {
    Logger* created = new Logger();
    g_logger.store(created, std::memory_order_release);
    atexit([] {
      if (Logger* l = g_logger.load(std::memory_order_acquire)) {
        l->state_->closed.store(true, std::memory_order_relaxed);
      }
    });
    return created;
  }();
  return *logger;
}

Logger::Logger() : state_(new State) {
  const std::wstring& path = platform::LogFilePath();
  // Switch generations at creation: a large current log becomes the previous
  // one. While running, Log does the same each time its process has written
  // another kCheckEveryBytes (State::SwitchGenerationsIfLarge). Either step
  // may fail; the log then keeps growing until the next try.
  uint64_t size = 0;
  if (GetFileSize(path, &size) && size > kRotateAboveBytes) {
    const std::wstring& previous = platform::PreviousLogFilePath();
    DeleteFileAt(previous);
    RenameFile(path, previous, false);
  }
  state_->file = AppendFile::Open(path);
  state_->path = path;
  state_->previous_path = platform::PreviousLogFilePath();
  state_->threshold = kThreshold;
  state_->mutex = NamedMutex::Open(L"MutexToLog");
  state_->enabled.store(1);
}

Logger::~Logger() { delete state_; }

int Logger::Log(int level, const wchar_t* format, ...) {
  State& s = *state_;
  // A call that would write nothing returns without the mutex: the check is
  // repeated under it, so the result is the same, and tracing calls below the
  // threshold do not serialise every thread of every process.
  if (!s.Writes(level)) return 0;

  // The message and the line are built in strings the thread keeps, so a
  // line costs no allocation of its own. Nothing below logs, so no call
  // reuses them while they are in use.
  thread_local std::wstring message;
  thread_local std::string line;
  va_list args;
  va_start(args, format);
  bool formatted = platform::FormatWideV(&message, format, args);
  va_end(args);
  // An argument that cannot be converted leaves the format itself, so the
  // event is still recorded.
  if (!formatted) message = format;
  if (message.size() > kMaxMessageChars) message.resize(kMaxMessageChars);

  // "T<thread> <date-time> L<level> ", written without a format string.
  char number[16];
  line.assign(1, 'T');
  line.append(number, std::to_chars(number, number + sizeof number,
                                    static_cast<int>(GetCurrentThreadId()))
                          .ptr);
  line += ' ';
  line += DateTimeText();
  line += " L";
  line.append(number, std::to_chars(number, number + sizeof number, level).ptr);
  line += ' ';
  platform::AppendNarrow(&line, message.data(), message.size());
  line += '\n';
  // The line goes to the file whole within one append, so lines of other
  // processes never cut into it. The processes agree on switching
  // generations under the named mutex, which is taken only for that.
  s.WriteLine(level, line.data(), line.size());
  return 0;
}

int Logger::LogA(int level, const char* format, ...) {
  State& s = *state_;
  if (!s.Writes(level)) return 0;
  char buffer[kMaxMessageChars + 2];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, kMaxMessageChars + 1, format, args);
  va_end(args);
  if (n < 0) return 0;
  size_t length = static_cast<size_t>(n) > kMaxMessageChars ? kMaxMessageChars : n;
  buffer[length] = '\n';
  // Through WriteLine, as Log writes: only the writing thread uses the file,
  // so a generation switch, which may replace the file's handle (on Windows
  // the old one is closed), never happens while a line is written through it.
  s.WriteLine(level, buffer, length + 1);
  return 0;
}

int Logger::SetEnabled(int enabled) {
  state_->enabled.store(enabled, std::memory_order_relaxed);
  return 0;
}

int Logger::Enable() { return SetEnabled(1); }
int Logger::Disable() { return SetEnabled(0); }

}  // namespace cvie
