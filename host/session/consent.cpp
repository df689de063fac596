// Asking the local user: the question's text and the consent box on a thread of its own.
#include "host/session/consent.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/core/log.h"
#include "host/desktop/consent_box.h"

namespace veloran::consent {
namespace asio = common::asio;
using boost::system::error_code;

namespace {

constexpr const char* kTarget = "veloran::confirm";
std::atomic<int> g_open{0};

// The wait for one box: completed once, with the box's answer or on cancellation, whichever
// comes first. The box's thread only takes the flag and posts: the cancellation slot is used on
// the handler's executor alone, where the slot's signal is emitted.
template <class Handler, class Executor>
class BoxWait : public std::enable_shared_from_this<BoxWait<Handler, Executor>> {
public:
    BoxWait(Handler handler, Executor ex)
        : handler_(std::move(handler)), ex_(std::move(ex)), slot_(asio::get_associated_cancellation_slot(*handler_)) {}

    // In the initiation, on the handler's executor.
    void watch_cancellation() {
        if (slot_.is_connected())
            slot_.assign([self = this->shared_from_this()](asio::cancellation_type) {
                self->finish(asio::error::operation_aborted, false);
            });
    }

    // Any thread; the first call wins and the others are dropped.
    void finish(error_code ec, bool yes) {
        if (done_.exchange(true)) return;
        // a copy: the completion drops ex_ and may run before post() returns
        Executor ex = *ex_;
        asio::post(ex, [self = this->shared_from_this(), ec, yes] { self->complete(ec, yes); });
    }

private:
    void complete(error_code ec, bool yes) {
        // the slot goes before the handler, and with it its hold on this wait
        slot_.clear();
        Handler h = std::move(*handler_);
        handler_.reset();
        // a box nobody answers keeps this wait for good, but nothing of the runtime with it
        ex_.reset();
        std::move(h)(ec, yes);
    }

    std::optional<Handler> handler_;
    std::optional<Executor> ex_;
    asio::associated_cancellation_slot_t<Handler> slot_;
    std::atomic<bool> done_{false};
};

}  // namespace

void notify(const std::string& title, const std::string& body) { common::log::info(kTarget, title + ": " + body); }

std::string question(const std::string& who) {
    const std::string label = who.empty() ? std::string("nepoznat korisnik") : who;
    return label + " trazi pristup ovom ekranu.\n\nDozvoliti gledanje te kontrolu misa i tipkovnice?";
}

int open_boxes() { return g_open.load(); }

common::Task<bool> ask_user(std::string who) {
    auto ex = co_await asio::this_coro::executor;
    // An unanswered box blocks its thread for good: a thread of its own, never the blocking pool
    // that frame grabs and window calls need. Named: GCC 12 destroys a closure temporary inside
    // co_await twice.
    auto initiate = [text = question(who), ex](auto handler) {
        auto handler_ex = asio::get_associated_executor(handler, ex);
        auto wait = std::make_shared<BoxWait<decltype(handler), decltype(handler_ex)>>(std::move(handler),
                                                                                        std::move(handler_ex));
        // Counted here, where the box surely opens: a wait cancelled before it starts opens none.
        // A flood of calls must not open boxes (and threads) without end.
        if (g_open.fetch_add(1) >= kMaxOpenBoxes) {
            g_open.fetch_sub(1);
            common::log::warn(kTarget, "too many open consent boxes; the call counts as refused",
                              {{"open", static_cast<std::uint64_t>(kMaxOpenBoxes)}});
            wait->finish({}, false);
            return;
        }
        wait->watch_cancellation();
        try {
            std::thread([text, wait]() mutable {
                const bool yes = consent_box::ask(text);
                wait->finish({}, yes);
                wait.reset();
                // the box counts until its thread is done with everything
                g_open.fetch_sub(1);
            }).detach();
        } catch (const std::system_error&) {
            g_open.fetch_sub(1);
            wait->finish({}, false);  // no thread for the box: it cannot be shown
        }
    };
    const bool yes = co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(
        initiate, asio::use_awaitable);
    co_return yes;
}

}  // namespace veloran::consent
