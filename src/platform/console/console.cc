#include "platform/console/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/console/line_writer.h"

namespace console {
namespace {

std::mutex outputMutex;
std::mutex inputMutex;
std::atomic<int> waitingAtPrompt{0};

// The interrupt count and its waiters. Never destroyed: threads left to
// finish alone may still signal it while the process ends.
struct Interrupts {
  std::mutex mutex;
  std::condition_variable changed;
  bool taken = false;
  unsigned long count = 0;
};
Interrupts& interrupts = *new Interrupts;

// What the signal thread does with one SIGINT.
void Record() {
  std::lock_guard<std::mutex> lock(interrupts.mutex);
  if (!interrupts.taken) Exit(130);
  ++interrupts.count;
  interrupts.changed.notify_all();
}

// The log lines written behind go out first, so that output keeps its order
// on a terminal both streams share.
void Write(FILE* stream, const std::string& text) {
  FlushLineWriters();
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void ReadLine() {
  std::lock_guard<std::mutex> lock(inputMutex);
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace

// Once a prompt is up, the program is ending: other output would only garble
// the screen under it, so the caller waits for the end instead.
void Print(const std::string& text) {
  if (AtPrompt()) {
    for (;;) pause();
  }
  Write(stdout, text);
}
void PrintError(const std::string& text) { Write(stderr, text); }

bool ErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

void Exit(int status) {
  FlushLineWriters();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void Stop(const std::string& message, const std::string& prompt, const std::string& aside) {
  // Counted before the prompt shows: a Ctrl+C at the prompt is a new one.
  const unsigned long seen = Interruptions();
  ++waitingAtPrompt;
  if (aside.empty()) {
    Write(stdout, message + "\n" + prompt);
  } else {
    Write(stdout, message + "\n");
    Write(stderr, aside);
    Write(stdout, prompt);
  }
  try {
    RunUnlessInterrupted(ReadLine, seen);
  } catch (const std::exception&) {
    ReadLine();  // no thread for the read: read here, without the interrupt
  }
  Exit(0);
}

bool AtPrompt() { return waitingAtPrompt.load() > 0; }

void BlockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchInterrupt() {
  std::thread([] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) == 0) Record();
    }
  }).detach();
}

void TakeInterrupt() {
  std::lock_guard<std::mutex> lock(interrupts.mutex);
  interrupts.taken = true;
}

unsigned long Interruptions() {
  std::lock_guard<std::mutex> lock(interrupts.mutex);
  return interrupts.count;
}

void StopIfInterrupted() {
  if (Interruptions() > 0) throw Interrupted();
}

void WaitForInterrupt() {
  std::unique_lock<std::mutex> lock(interrupts.mutex);
  interrupts.changed.wait(lock, [] { return interrupts.count > 0; });
}

bool RunUnlessInterrupted(std::function<void()> work, unsigned long seen) {
  struct Job {
    bool done = false;
    std::exception_ptr error;
  };
  auto job = std::make_shared<Job>();
  std::thread([job, work = std::move(work)] {
    std::exception_ptr error;
    try {
      work();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(interrupts.mutex);
    job->error = std::move(error);  // the caller alone releases it
    job->done = true;
    interrupts.changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(interrupts.mutex);
  interrupts.changed.wait(lock, [&] { return job->done || interrupts.count > seen; });
  if (!job->done) return false;
  // Taken out of the job, so that the exception is released on this thread.
  std::exception_ptr error = std::move(job->error);
  lock.unlock();
  if (error) std::rethrow_exception(error);
  return true;
}

}  // namespace console
