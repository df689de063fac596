/*
 * Tells the local user things through one INFO log line, and asks a Yes/No question about a
 * caller, with the blocking box run on the blocking pool so the coroutine's thread is not held
 * while the user decides.
 */
#include "host/confirm.h"

#include "common/log.h"
#include "host/win.h"

namespace veloran::confirm {

void notify(const std::string& title, const std::string& body) {
    common::log::info("veloran::confirm", title + ": " + body);
}

std::string pitanje(const std::string& who) {
    // An empty caller name is shown as a fixed label instead of leaving the sentence without a
    // subject.
    const std::string label = who.empty() ? std::string("nepoznat korisnik") : who;
    return label + " trazi pristup ovom ekranu.\n\nDozvoliti gledanje te kontrolu misa i tipkovnice?";
}

common::Task<bool> pitaj_korisnika(std::string who) {
    auto ask = [text = pitanje(who)] { return win::potvrdi(text); };
    const bool yes = co_await common::run_blocking(std::move(ask));
    co_return yes;
}

}  // namespace veloran::confirm
