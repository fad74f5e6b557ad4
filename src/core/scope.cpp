// Cancellation scopes (see scope.h).
#include "core/scope.h"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/channel.h"

namespace core {

namespace asio = boost::asio;

const ErrorKind Cancelled{"cancelled"};
const ErrorKind DeadlineExceeded{"deadline exceeded"};
const ErrorKind TimedOut{"timed out"};

namespace {

// Timers are not thread-safe objects, and end() may run on any thread, so the
// cancellation is handed to the timer's own executor.
void stopTimer(const std::weak_ptr<asio::steady_timer>& weak) {
  if (auto timer = weak.lock()) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

}  // namespace

Scope::Scope(Key, Executor executor, std::shared_ptr<Scope> parent)
    : executor_(std::move(executor)), parent_(std::move(parent)) {}

Scope::~Scope() {
  // Dropped while still running: nobody can end it any more, so take its link
  // out of the parent and free the io_context from a pending deadline.
  if (parent_) parent_->removeHook(parentLink_);
  stopTimer(timer_);
}

std::shared_ptr<Scope> Scope::root(Executor executor) {
  return std::make_shared<Scope>(Key{}, std::move(executor), nullptr);
}

std::shared_ptr<Scope> Scope::child() {
  auto c = std::make_shared<Scope>(Key{}, executor_, shared_from_this());
  std::weak_ptr<Scope> weak = c;
  // The link runs inside this scope's end(), so `this` is alive when it runs.
  const HookId link = onEnd([weak, this] {
    if (auto child = weak.lock()) child->end(reason());
  });
  std::lock_guard lock(c->mu_);
  // link is 0 when this scope had already ended and the child with it.
  if (c->parent_) c->parentLink_ = link;
  return c;
}

std::shared_ptr<Scope> Scope::childWithDeadline(std::chrono::milliseconds timeout) {
  auto c = child();
  auto timer = std::make_shared<asio::steady_timer>(executor_, timeout);
  {
    std::lock_guard lock(c->mu_);
    if (c->ended_.load(std::memory_order_relaxed)) return c;
    c->timer_ = timer;
  }
  // The pending wait owns the timer; the scope only watches it, so a scope that
  // outlives its io_context never destroys a timer after its service.
  std::weak_ptr<Scope> weak = c;
  timer->async_wait([weak, timer](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) s->end(Reason::Deadline);
  });
  return c;
}

void Scope::cancel() { end(Reason::Cancelled); }

Status Scope::err() const {
  switch (reason()) {
    case Reason::None:
      return Status();
    case Reason::Deadline:
      return Error("deadline exceeded", &DeadlineExceeded);
    case Reason::Cancelled:
      break;
  }
  return Error("cancelled", &Cancelled);
}

void Scope::end(Reason why) {
  std::map<HookId, std::function<void()>> hooks;
  std::shared_ptr<Scope> parent;
  HookId link = 0;
  std::weak_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    if (ended_.load(std::memory_order_relaxed)) return;
    reason_.store(why == Reason::None ? Reason::Cancelled : why, std::memory_order_release);
    ended_.store(true, std::memory_order_release);
    hooks.swap(hooks_);
    parent = std::move(parent_);
    link = std::exchange(parentLink_, 0);
    timer = std::move(timer_);
  }
  if (parent) parent->removeHook(link);
  stopTimer(timer);
  [&]() noexcept {
    for (auto& [id, hook] : hooks) hook();
  }();
}

Scope::HookId Scope::onEnd(std::function<void()> hook) {
  {
    std::lock_guard lock(mu_);
    if (!ended_.load(std::memory_order_relaxed)) {
      const HookId id = nextHook_++;
      hooks_.emplace(id, std::move(hook));
      return id;
    }
  }
  hook();
  return 0;
}

bool Scope::removeHook(HookId id) {
  std::function<void()> removed;  // destroyed outside the lock: it may own anything
  std::lock_guard lock(mu_);
  auto it = hooks_.find(id);
  if (it == hooks_.end()) return false;
  removed = std::move(it->second);
  hooks_.erase(it);
  return true;
}

std::size_t Scope::hookCount() const {
  std::lock_guard lock(mu_);
  return hooks_.size();
}

// Not a coroutine itself: awaitables start lazily, and the scope must be held
// from the moment done() is called, not from its first resumption.
asio::awaitable<void> Scope::done() { return waitEnd(shared_from_this()); }

asio::awaitable<void> Scope::waitEnd(std::shared_ptr<Scope> self) {
  if (self->ended()) co_return;
  auto bell = detail::makeDoorbell(co_await asio::this_coro::executor);
  // The hook may run on another thread while this frame is being cancelled,
  // so it owns the bell too. The guard removes the hook when the frame
  // finishes for any reason, including cancellation and destruction.
  HookGuard guard(self, [bell] { detail::ring(*bell); });
  co_await bell->async_receive(asio::use_awaitable);
}

void waitEnded(const std::shared_ptr<Scope>& scope) {
  std::promise<void> ended;
  auto future = ended.get_future();
  HookGuard hook(scope, [&ended] { ended.set_value(); });
  future.wait();
}

}  // namespace core
