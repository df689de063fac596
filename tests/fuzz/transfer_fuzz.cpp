// The transfer protocol's readers of what a peer sends on the "quib" channel: any text is a
// control message or an error, never a crash; what the readers take fits the protocol (ids of a
// batch unique, records that come back the same through the writer); the text re-joiner never
// hands over more than the channel's message limit.
//
// The first byte chooses: even, the rest is one control message; odd, the rest is cut into
// pieces (a length byte, a repeat byte, then that many bytes repeated that many KiB-steps) that
// go through the re-joiner as a webrtcbin receiver would hand them over.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/transfer.h"
#include "common/json.h"
#include "fuzz_check.h"

namespace transfer = tamsic_agent::transfer;
using common::Json;

namespace {

void read_message(const std::string& text) {
    auto v = transfer::read_control(text);
    if (!v) return;
    FUZZ_CHECK(text.size() <= transfer::kMaxText);
    const std::string t = common::get_text(*v, "t");
    if (t == "meta") {
        auto meta = transfer::read_meta(*v);
        if (!meta) return;
        std::set<std::uint32_t> ids;
        for (const auto& f : meta->files) {
            FUZZ_CHECK(ids.insert(f.id).second);
            auto back = transfer::file_meta_from_json(transfer::to_json(f));
            FUZZ_CHECK(back.ok() && *back == f);
        }
    } else if (t == "file-start") {
        auto s = transfer::read_file_start(*v);
        if (s) FUZZ_CHECK(common::as_u32(v->at("id")) == s->id);
    } else if (t == "file-end") {
        auto e = transfer::read_file_end(*v);
        if (e) FUZZ_CHECK(common::as_u32(v->at("id")) == e->id);
    }
}

void rejoin(std::string_view data) {
    transfer::TextAssembler texts;
    auto check = [](const std::optional<transfer::TextAssembler::Text>& t) {
        if (!t) return;
        FUZZ_CHECK(t->text.size() <= transfer::kMaxText);
        if (t->too_large) FUZZ_CHECK(t->text.empty());
        else read_message(t->text);
    };
    while (data.size() >= 2) {
        const std::size_t len = static_cast<unsigned char>(data[0]);
        const std::size_t repeat = static_cast<unsigned char>(data[1]);
        data.remove_prefix(2);
        const std::string_view unit = data.substr(0, len);
        data.remove_prefix(unit.size());
        std::string piece;
        if (!unit.empty())
            for (std::size_t n = 0; n <= repeat * 1024 / unit.size(); ++n) piece += unit;
        check(texts.feed(std::move(piece)));
    }
    check(texts.flush());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) read_message(std::string(rest));
    else rejoin(rest);
    return 0;
}
