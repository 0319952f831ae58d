#include "platform/console/console.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

namespace console {
namespace {

std::mutex outputMutex;
std::mutex inputMutex;
std::atomic<int> waitingAtPrompt{0};

std::mutex interruptMutex;
std::condition_variable interruptArrived;
bool waitingForInterrupt = false;
bool interrupted = false;

// Ends a WaitForInterrupt that is in progress; false when none is.
bool WakeWaiter() {
  std::lock_guard<std::mutex> lock(interruptMutex);
  if (!waitingForInterrupt) return false;
  interrupted = true;
  interruptArrived.notify_all();
  return true;
}

void Write(FILE* stream, const std::string& text) {
  std::lock_guard<std::mutex> lock(outputMutex);
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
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

void Exit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

void Stop(const std::string& message, const std::string& prompt) {
  ++waitingAtPrompt;
  Write(stdout, message + "\n" + prompt);
  std::lock_guard<std::mutex> lock(inputMutex);
  std::string line;
  std::getline(std::cin, line);
  Exit(0);
}

bool AtPrompt() { return waitingAtPrompt.load() > 0; }

void BlockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchInterrupt(std::function<void()> onInterrupt) {
  std::thread([onInterrupt = std::move(onInterrupt)] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      if (AtPrompt()) Exit(0);
      if (!WakeWaiter()) onInterrupt();
    }
  }).detach();
}

void WaitForInterrupt() {
  std::unique_lock<std::mutex> lock(interruptMutex);
  waitingForInterrupt = true;
  interruptArrived.wait(lock, [] { return interrupted; });
  waitingForInterrupt = false;
}

}  // namespace console
