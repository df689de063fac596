#include "host/confirm.h"

#include "common/log.h"
#include "host/win.h"

namespace veloran::confirm {

void notify(const std::string& title, const std::string& body) {
    common::log::info("veloran::confirm", title + ": " + body);
}

std::string pitanje(const std::string& who) {
    const std::string label = who.empty() ? std::string("nepoznat korisnik") : who;
    return label + " trazi pristup ovom ekranu.\n\nDozvoliti gledanje te kontrolu misa i tipkovnice?";
}

common::Task<bool> pitaj_korisnika(std::string who) {
    std::string text = pitanje(who);
    co_return co_await common::run_blocking([text] { return win::potvrdi(text); });
}

}  // namespace veloran::confirm
