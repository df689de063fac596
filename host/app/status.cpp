// status.json: read (a gone process reads as offline), stamped and replaced whole.
#include "host/app/status.h"

#include <chrono>

#include "common/core/json.h"
#include "common/os/os.h"

namespace veloran {
namespace fs = std::filesystem;
using common::OrderedJson;

namespace {

// Seconds since the clock's epoch; a clock set before it gives a negative count, which is clamped
// to 0.
std::uint64_t now_secs() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace

fs::path HostStatus::path() {
    auto base = common::os::config_dir();
    // Without a config directory the file lands under the current directory, as
    // ./veloran/status.json.
    return (base ? *base : fs::path(".")) / "veloran" / "status.json";
}

// All fields are read before the single ok() check, so one missing or mistyped required key
// (online, phase, updatedAt, pid) rejects the whole record.
std::optional<HostStatus> HostStatus::parse(std::string_view text) {
    auto j = common::parse_json_ordered(text);
    if (!j) return std::nullopt;
    common::RecordReader r(*j);
    HostStatus s;
    s.online = r.req_bool("online");
    s.phase = r.req_string("phase");
    s.user = r.opt_string("user");
    s.deviceId = r.opt_string("deviceId");
    s.name = r.opt_string("name");
    s.error = r.opt_string("error");
    s.updatedAt = r.req_u64("updatedAt");
    s.pid = r.req_u32("pid");
    if (!r.ok()) return std::nullopt;
    return s;
}

// Every key is written, unset optionals included, so parse can read back anything this writes.
std::string HostStatus::to_file_text() const {
    using common::opt_to_json;
    OrderedJson j = OrderedJson::object();
    j["online"] = online;
    j["phase"] = phase;
    j["user"] = opt_to_json<OrderedJson>(user);
    j["deviceId"] = opt_to_json<OrderedJson>(deviceId);
    j["name"] = opt_to_json<OrderedJson>(name);
    j["error"] = opt_to_json<OrderedJson>(error);
    j["updatedAt"] = updatedAt;
    j["pid"] = pid;
    return common::to_file_text(j);
}

// A missing or unparsable file reads as the default record: offline, pid 0.
HostStatus HostStatus::load() {
    auto text = common::os::read_file(path());
    if (!text) return HostStatus{};
    auto s = parse(*text);
    if (!s) return HostStatus{};
    // An online record whose writer no longer runs is reported offline with a fresh stamp; this
    // change is only in the returned copy, the file is not rewritten.
    if (s->online && s->pid != 0 && !common::os::process_alive(s->pid)) {
        s->phase = "offline";
        s->online = false;
        s->pid = 0;
        s->updatedAt = now_secs();
    }
    return *s;
}

common::Status HostStatus::write() {
    updatedAt = now_secs();
    // Only a zero pid is filled with this process's id; a non-zero pid is kept.
    if (pid == 0) pid = common::os::process_id();
    fs::path p = path();
    if (auto ec = common::os::create_private_dirs(p.parent_path())) return common::Error(ec.message());
    // The file is replaced whole rather than edited in place.
    return common::os::replace_private_file(p, to_file_text());
}

void set_phase(const std::string& phase, bool online, std::optional<std::string> error,
               std::optional<std::string> user, std::optional<std::string> device_id,
               std::optional<std::string> name) {
    // Read-modify-write: user, device id and name passed as nullopt keep their stored values, but
    // error is always replaced, so nullopt clears an old error. The result of write is discarded,
    // so a failed write goes unreported.
    HostStatus s = HostStatus::load();
    s.phase = phase;
    s.online = online;
    s.error = std::move(error);
    if (user) s.user = std::move(user);
    if (device_id) s.deviceId = std::move(device_id);
    if (name) s.name = std::move(name);
    s.pid = common::os::process_id();
    (void)s.write();
}

// Keeps only hex digits, uppercased, in groups of four: "ab-12cd:ef9" becomes "AB12CDEF9", then
// "AB12 CDEF 9". Input with no hex digit gives the dash placeholder.
std::string format_device_id(std::string_view id) {
    std::string digits;
    for (char c : id) {
        if (std::isxdigit(static_cast<unsigned char>(c)))
            digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (digits.empty()) return "\u2014 \u2014 \u2014";
    std::string out;
    for (std::size_t i = 0; i < digits.size(); i += 4) {
        if (i) out += ' ';
        out += digits.substr(i, 4);
    }
    return out;
}

}  // namespace veloran
