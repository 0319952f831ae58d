/*
 * Builds the start-up error text and hands it, with the prompt, to console::Stop, which ends the
 * process.
 */
#include "main/failure.h"

#include <unistd.h>

#include <atomic>

#include "platform/console/console.h"

const char kStopPrompt[] = "按 Enter 键退出...";

std::string FailureBlock() {
  return std::string(75, '-') + "\n" +
         "\x1b[31m无效参数, 可能原因:\n"
         "\t1. 端口号非正整数\n"
         "\t2. 文件夹路径不存在\n"
         "\t3. 路径分割符异常\n"
         "\x1b[0m\n";
}

void ShowFailureBlock(const std::string& aside) {
  static std::atomic<bool> shown{false};
  // exchange sets the flag and returns its old value in one step, so exactly one caller gets past.
  if (shown.exchange(true)) {
    for (;;) pause();
  }
  std::string block = FailureBlock();
  block.pop_back();  // Stop ends the message with its own line feed
  console::Stop(block, kStopPrompt, aside);
}
