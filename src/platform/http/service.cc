#include "platform/http/service.h"

#include <memory>
#include <optional>
#include <string>

#include "platform/http/access_log.h"
#include "platform/http/connection.h"
#include "platform/resources/connection_bound.h"
#include "platform/resources/heap.h"
#include "platform/resources/process_limits.h"

namespace http {

struct Service::Impl {
  ServiceOptions options;
  progress::TransferRegistry ownTransfers;           // when the options name none
  std::optional<resources::MemoryBudget> ownBudget;  // when the options name none
  std::optional<AccessLog> log;
  std::optional<ConnectionContext> context;
  std::unique_ptr<Listener> listener;
  bool stopped = false;  // workers left running: never freed from then on
};

Service::Service() : impl_(std::make_unique<Impl>()) {}

// A running service is stopped, its workers waited for; a stopped one keeps
// its state for the workers that Stop left running.
Service::~Service() {
  if (impl_->stopped) {
    static_cast<void>(impl_.release());
  } else if (impl_->listener != nullptr) {
    impl_->listener->StopAccepting();
    impl_->listener->CloseConnections();
    impl_->listener.reset();
  }
}

void Service::Start(const ServiceOptions& options) {
  Impl& impl = *impl_;
  impl.options = options;
  AccessLog& log = impl.log.emplace(*impl.options.log);
  // A body's buffer (connection.h) is mapped and unmapped with its body, so
  // that an upload's memory goes back to the system when it ends.
  resources::MapBlocksFrom(kBodyBufferBytes / 2);
  const resources::ProcessLimits limits = resources::ReadProcessLimits();
  ConnectionContext& context = impl.context.emplace(ConnectionContext{
      *impl.options.router, impl.options.screen, log,
      impl.options.transfers != nullptr ? *impl.options.transfers : impl.ownTransfers,
      impl.options.idleTimeoutSeconds, impl.options.headSeconds});
  context.budget =
      impl.options.budget != nullptr
          ? impl.options.budget
          : &impl.ownBudget.emplace(resources::MemoryBudget::BytesFor(limits.memoryBytes));
  impl.listener = std::make_unique<Listener>(context, resources::BoundConnections(limits));
  impl.listener->Start(options.address, options.port);
  log.Serving("http://" + options.address + ":" + std::to_string(options.port) + "/",
              options.stopHint);
}

void Service::Stop() {
  Impl& impl = *impl_;
  if (impl.listener == nullptr || impl.stopped) return;
  impl.listener->StopAccepting();
  impl.stopped = true;  // its workers go on: see the destructor
}

}  // namespace http
