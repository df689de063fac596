// Asking the local user: the question's text and the consent box on a thread of its own.
#include "host/session/consent.h"

#include <atomic>
#include <memory>
#include <thread>

#include "common/core/log.h"
#include "host/desktop/consent_box.h"

namespace veloran::consent {
namespace asio = common::asio;

namespace {

constexpr const char* kTarget = "veloran::confirm";
std::atomic<int> g_open{0};

}  // namespace

void notify(const std::string& title, const std::string& body) { common::log::info(kTarget, title + ": " + body); }

std::string question(const std::string& who) {
    const std::string label = who.empty() ? std::string("nepoznat korisnik") : who;
    return label + " trazi pristup ovom ekranu.\n\nDozvoliti gledanje te kontrolu misa i tipkovnice?";
}

int open_boxes() { return g_open.load(); }

common::Task<bool> ask_user(std::string who) {
    // a flood of calls must not open boxes (and threads) without end
    if (g_open.fetch_add(1) >= kMaxOpenBoxes) {
        g_open.fetch_sub(1);
        common::log::warn(kTarget, "too many open consent boxes; the call counts as refused",
                          {{"open", static_cast<std::uint64_t>(kMaxOpenBoxes)}});
        co_return false;
    }
    auto ex = co_await asio::this_coro::executor;
    // An unanswered box blocks its thread for good: a thread of its own, never the blocking pool
    // that frame grabs and window calls need. Named: GCC 12 destroys a closure temporary inside
    // co_await twice.
    auto initiate = [text = question(who), ex](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto answer = [h, ex](bool yes) {
            g_open.fetch_sub(1);
            asio::post(ex, [h, yes] { std::move (*h)(yes); });
        };
        try {
            std::thread([text, answer] { answer(consent_box::ask(text)); }).detach();
        } catch (const std::system_error&) {
            answer(false);  // no thread for the box: it cannot be shown
        }
    };
    const bool yes = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(initiate, asio::use_awaitable);
    co_return yes;
}

}  // namespace veloran::consent
