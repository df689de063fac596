// The window files: the publication of stanje.json and the taking of naredba.json.
#include "agent/ipc.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/core/json.h"
#include "common/core/log.h"
#include "common/os/os.h"

namespace tamsic_agent::ipc {
namespace fs = std::filesystem;
using common::Error;
using common::OrderedJson;
using common::Task;

namespace {

// The status line shown in the window: set by the transfer tasks from any thread and read by
// publish, hence the mutex.
std::mutex g_status_mu;
std::string g_status;

// A system clock before the epoch gives 0 rather than a wrapped unsigned value.
std::uint64_t now_seconds() {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Field readers of the command: absent keys keep their defaults, wrong types fail.
common::Status read_field(const OrderedJson& v, const char* key, WindowCommand& n) {
    // Keys other than the four handled here are accepted and change nothing.
    std::string k = key;
    auto bad = [&](const char* want) { return Error("invalid type for `" + k + "`: expected " + want); };
    if (k == "t" || k == "peerUid") {
        if (!v.is_string()) return bad("a string");
        (k == "t" ? n.t : n.peerUid) = v.get<std::string>();
    } else if (k == "paths") {
        if (!v.is_array()) return bad("a sequence");
        // One element of the wrong type fails the whole command; strings appended before it go
        // with the discarded n.
        for (const auto& p : v) {
            if (!p.is_string()) return bad("a sequence of strings");
            n.paths.push_back(p.get<std::string>());
        }
    } else if (k == "enabled") {
        if (!v.is_boolean()) return bad("a boolean");
        n.enabled = v.get<bool>();
    }
    return common::ok();
}

enum class Read { Missing, Ok, Malformed };

// Only a regular file is read, and only up to the bound: a link or a FIFO there is never
// followed or waited on.
Read read_command_file(const fs::path& path, std::string& text, Error& why) {
    // not_regular tells a missing file apart from something else at the path: the first is
    // Missing, the second Malformed, so take_command removes it.
    bool not_regular = false;
    auto file = common::os::open_regular_file(path, false, &not_regular);
    if (!file) {
        if (!not_regular) return Read::Missing;
        why = Error("naredba.json is not a regular file");
        return Read::Malformed;
    }
    text.clear();
    // Read in 64 KiB pieces; the size check after each piece stops a large file at most one piece
    // past the bound.
    std::uint8_t buf[65536];
    for (;;) {
        auto n = file->read_full(buf);
        if (!n) return Read::Missing;  // unreadable: left where it is
        text.append(reinterpret_cast<const char*>(buf), *n);
        if (text.size() > kMaxCommandFile) {
            why = Error("naredba.json is larger than 1 MiB");
            return Read::Malformed;
        }
        // A short read is taken as the end of the file.
        if (*n < sizeof buf) break;
    }
    file->close();
    // Text that is not valid UTF-8 is treated as missing, so the file stays and is read again on
    // the next cycle.
    if (!common::os::valid_utf8(text)) return Read::Missing;
    return Read::Ok;
}

}  // namespace

fs::path folder() { return config::agent_dir(); }
fs::path state_path() { return folder() / "stanje.json"; }
fs::path command_path() { return folder() / "naredba.json"; }

void set_status(std::string_view text) {
    std::lock_guard lk(g_status_mu);
    g_status = std::string(text);
}

std::string status_text() {
    std::lock_guard lk(g_status_mu);
    return g_status;
}

std::string state_text(const StateFile& s) {
    OrderedJson j = OrderedJson::object();
    j["online"] = s.online;
    j["poruka"] = s.status;
    j["user"] = s.user;
    j["auth"] = s.auth;
    j["greska"] = s.error;
    j["pid"] = s.pid;
    j["azurirano"] = s.updated;
    OrderedJson peers = OrderedJson::array();
    for (const auto& p : s.peers) {
        OrderedJson e = OrderedJson::object();
        e["uid"] = p.uid;
        e["name"] = p.name;
        e["via"] = p.via;
        peers.push_back(std::move(e));
    }
    j["peers"] = std::move(peers);
    return common::to_file_text(j);
}

common::Result<WindowCommand> parse_command(std::string_view text) {
    auto j = common::parse_json_ordered(text);
    if (!j) return j.error();
    // The order doubles as the position of each field in the array form.
    static const char* const kFields[] = {"t", "peerUid", "paths", "enabled"};
    WindowCommand n;
    bool have_t = false;
    // Object form: any of the four keys in any order, with `t` required.
    if (j->is_object()) {
        for (auto it = j->begin(); it != j->end(); ++it) {
            for (const char* f : kFields)
                if (it.key() == f) {
                    if (auto s = read_field(it.value(), f, n); !s) return s.error();
                    have_t = have_t || it.key() == "t";
                }
        }
    } else if (j->is_array()) {
        // Array form is positional, so ["send", "u1", ["a"]] sets t, peerUid and paths; more than
        // four elements is an error.
        if (j->size() > 4) return Error("invalid length " + std::to_string(j->size()) + ", expected at most 4 elements");
        for (std::size_t i = 0; i < j->size(); ++i)
            if (auto s = read_field((*j)[i], kFields[i], n); !s) return s.error();
        // A non-empty array always sets t from its first element.
        have_t = !j->empty();
    } else {
        return Error("invalid type: expected a command object");
    }
    if (!have_t) return Error("missing field `t`");
    return n;
}

Task<void> publish(const runtime::SharedState& state) {
    // Fields are copied from the shared state while it is held for reading, so the file shows one
    // consistent snapshot.
    auto st = co_await state->read();
    StateFile s;
    s.online = st->online;
    s.status = status_text();
    s.user = st->user;
    s.auth = st->auth;
    s.error = st->error;
    s.pid = common::os::process_id();
    s.updated = now_seconds();
    for (const auto& p : st->peers) s.peers.push_back(Peer{p.uid, p.name, p.via});
    // the window sees the previous or the new whole file, never a part; it is rewritten every
    // cycle, so a crash costs nothing worth a flush to disk
    common::os::ReplaceOptions how;
    // The temporary file is stanje.tmp, next to the state file.
    how.temporary = state_path().replace_extension("tmp");
    how.flush = false;
    (void)common::os::replace_private_file(state_path(), state_text(s), how);
}

void take_command(runtime::CommandQueue& commands) {
    fs::path path = command_path();
    std::string text;
    Error why;
    Read r = read_command_file(path, text, why);
    // There is nothing to take, and an unreadable or non-UTF-8 file stays for the next cycle.
    if (r == Read::Missing) return;
    std::error_code ec;
    // Removed before parsing, so each command is taken once: a bad one is logged and dropped, not
    // retried.
    fs::remove(path, ec);
    auto parsed = r == Read::Ok ? parse_command(text) : common::Result<WindowCommand>(why);
    if (!parsed) {
        common::log::warn(kLog, "neispravna naredba iz kontrolnog prozora", {{"e", parsed.error()}});
        return;
    }
    WindowCommand& n = *parsed;
    // The try_push results are ignored, so a command that finds the queue full is lost.
    if (n.t == "auto-accept") {
        (void)commands.try_push(runtime::AgentCmd{runtime::AgentCmd::AutoAccept{n.enabled}});
    } else if (n.t == "send") {
        std::vector<fs::path> kept;
        for (const auto& p : n.paths) {
            std::error_code e;
            // Paths that do not exist are dropped; for ["a", "gone"] with only a present, one file
            // is sent and the status counts 1.
            if (fs::exists(fs::path(p), e)) kept.emplace_back(p);
        }
        // Nothing is queued when no path survives or the recipient is empty.
        if (kept.empty() || n.peerUid.empty()) {
            common::log::warn(kLog, "send bez datoteka ili bez primatelja");
            return;
        }
        common::log::info(kLog, "slanje iz kontrolnog prozora", {{"primatelj", n.peerUid}, {"datoteka", kept.size()}});
        set_status("Šaljem " + std::to_string(kept.size()) + " dat.");
        (void)commands.try_push(runtime::AgentCmd{runtime::AgentCmd::Send{n.peerUid, std::move(kept)}});
    } else if (n.t == "quit") {
        (void)commands.try_push(runtime::AgentCmd{runtime::AgentCmd::Quit{}});
    } else {
        common::log::warn(kLog, "nepoznata naredba", {{"naredba", n.t}});
    }
}

void spawn(runtime::SharedState state, runtime::Commands commands) {
    auto task = [](runtime::SharedState state, runtime::Commands commands) -> Task<void> {
        (void)common::os::create_private_dirs(folder());
        for (;;) {
            // Each 700 ms cycle publishes first and then takes at most one command.
            co_await publish(state);
            take_command(*commands);
            co_await common::sleep_for(std::chrono::milliseconds(700));
        }
    };
    // Detached and never ending: the loop runs for the life of the process.
    common::spawn_detached(task(std::move(state), std::move(commands)));
}

}  // namespace tamsic_agent::ipc
