// The agent's settings file (agent.json), its defaults, and the sync folder with its two files.
#include "agent/config.h"

#include "common/core/json.h"
#include "common/os/os.h"
#include "common/core/text.h"

namespace tamsic_agent::config {
namespace fs = std::filesystem;
using common::Error;
using common::OrderedJson;

namespace {

// Written only when absent, and never through a link someone left in its place.
void write_once(const fs::path& path, std::string_view text) {
    // An error from fs::status, for one when nothing is at the path, is the only case that goes on
    // to create the file; an existing file, folder or link is left untouched.
    std::error_code ec;
    (void)fs::status(path, ec);
    if (!ec) return;
    // Creation must make a new file, so if one appeared since the check it fails and nothing is
    // written; a failed write is ignored as well.
    auto file = common::os::create_new_file(path, 0644);
    if (!file) return;
    (void)file->write_all({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace

// Without a config directory the folder is relative to the working directory: ./tamsic.
fs::path agent_dir() {
    auto base = common::os::config_dir();
    return (base ? *base : fs::path(".")) / "tamsic";
}

std::string cut_host_name(std::string_view host) { return common::text::cut_utf8(host, kHostNameBytes); }

// For host "box" the name is "linux-box"; a longer host name is cut to kHostNameBytes first, and
// with no host name the result is "linux-pc".
std::string default_name() {
    auto host = common::os::host_name();
    return "linux-" + (host ? cut_host_name(*host) : std::string("pc"));
}

// TAMSIC_SIGNAL, when set, replaces the built-in signalling address exactly as given.
std::string default_signal() {
    if (auto v = common::os::env("TAMSIC_SIGNAL")) return *v;
    return "wss://signal.tamsic.example/ws";
}

// The platform's Downloads folder is tried first, then home/Downloads, and last ./Downloads under
// the working directory, each with Tamsic appended.
fs::path default_sync_dir() {
    if (auto d = common::os::download_dir()) return *d / "Tamsic";
    auto home = common::os::home_dir();
    return (home ? *home : fs::path(".")) / "Downloads" / "Tamsic";
}

AgentConfig AgentConfig::defaults() {
    AgentConfig c;
    c.name = default_name();
    c.signal = default_signal();
    return c;
}

fs::path AgentConfig::path() { return agent_dir() / "agent.json"; }

// A missing or mistyped name or signal leaves the reader not ok and the whole record is refused;
// user, token and downloadDir may be absent, and autoAccept defaults to true.
std::optional<AgentConfig> AgentConfig::parse(std::string_view text) {
    auto j = common::parse_json_ordered(text);
    if (!j || !j->is_object()) return std::nullopt;
    common::RecordReader r(*j);
    AgentConfig c;
    c.user = r.opt_string("user");
    c.token = r.opt_string("token");
    c.name = r.req_string("name");
    c.signal = r.req_string("signal");
    c.autoAccept = r.bool_or("autoAccept", true);
    if (auto d = r.opt_string("downloadDir")) c.downloadDir = fs::path(*d);
    if (!r.ok()) return std::nullopt;
    return c;
}

common::Result<AgentConfig> AgentConfig::load() {
    fs::path p = path();
    std::error_code ec;
    (void)fs::status(p, ec);
    // Any status error, a missing file included, yields the defaults without writing them
    // anywhere.
    if (ec) return defaults();
    auto text = common::os::read_file(p);
    if (!text) return text.error().context("read " + p.string());
    if (!common::os::valid_utf8(*text)) return Error("stream did not contain valid UTF-8").context("read " + p.string());
    auto c = parse(*text);
    // An unparsable file is not overwritten here; the defaults live only in memory.
    if (!c) return defaults();
    // A name or signal that is present but empty falls back to its default.
    if (c->name.empty()) c->name = default_name();
    if (c->signal.empty()) c->signal = default_signal();
    return *c;
}

std::optional<std::string> AgentConfig::to_file_text() const {
    using common::opt_to_json;
    // Every key is written, absent optionals as null, so a saved file always holds all six fields
    // in this order.
    OrderedJson j = OrderedJson::object();
    j["user"] = opt_to_json<OrderedJson>(user);
    j["token"] = opt_to_json<OrderedJson>(token);
    j["name"] = name;
    j["signal"] = signal;
    j["autoAccept"] = autoAccept;
    if (downloadDir) {
        std::string d = downloadDir->string();
        // A path that is not valid UTF-8 cannot go into the JSON text, so saving is refused rather
        // than altering the path.
        if (!common::os::valid_utf8(d)) return std::nullopt;
        j["downloadDir"] = d;
    } else {
        j["downloadDir"] = nullptr;
    }
    return common::to_file_text(j);
}

common::Status AgentConfig::save() const {
    fs::path p = path();
    // The parent folder must exist before the file can be replaced in it.
    if (auto ec = common::os::create_private_dirs(p.parent_path())) return Error(ec.message());
    auto text = to_file_text();
    if (!text) return Error("downloadDir is not valid Unicode");
    // it holds the login token: owner-only, and never half-written
    return common::os::replace_private_file(p, *text);
}

fs::path AgentConfig::downloads() const { return downloadDir ? *downloadDir : default_sync_dir(); }

common::Result<fs::path> AgentConfig::ensure_sync_dir() const {
    fs::path dir = downloads();
    std::error_code ec;
    // create_directories succeeds on an existing folder, so only a real failure is returned.
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message()).context("create " + dir.string());
    // Failures to write the two extra files are ignored, and the folder path is returned anyway.
    write_once(dir / kMarkerName, kMarkerText);
    write_once(dir / kReadmeName, kReadmeText);
    return dir;
}

}  // namespace tamsic_agent::config
