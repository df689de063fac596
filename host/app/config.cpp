// agent.json: where it lives, its strict reading and its writing in field order; the default
// name and signalling address.
#include "host/app/config.h"

#include "common/rtc/ice_servers.h"
#include "common/os/os.h"
#include "common/core/text.h"

namespace veloran {
namespace fs = std::filesystem;
using common::Error;
using common::OrderedJson;

namespace {

// Falls back to the current directory when the OS gives no config directory.
fs::path user_folder() {
    auto base = common::os::config_dir();
    return (base ? *base : fs::path(".")) / "veloran";
}

}  // namespace

std::string cut_host_name(std::string_view host) { return common::text::cut_utf8(host, kHostNameBytes); }

// The environment wins. Otherwise a prefix is added to the host name, cut to kHostNameBytes, with
// "host" standing in for a missing or empty name; for example, "lab7" becomes "ubuntu-lab7".
std::string default_name() {
    if (auto v = common::os::env("VELORAN_NAME")) return *v;
    auto host = common::os::host_name();
    return "ubuntu-" + cut_host_name(host && !host->empty() ? *host : std::string("host"));
}

std::string default_signal() {
    if (auto v = common::os::env("VELORAN_SIGNAL")) return *v;
    return "wss://signal.veloran.example/ws";
}

std::string stun_host() { return common::ice::stun_host("VELORAN_STUN"); }

HostConfig HostConfig::defaults() {
    HostConfig c;
    c.name = default_name();
    c.signal = default_signal();
    return c;
}

// VELORAN_CONFIG names a directory, not the file. A failure to create it is ignored here; save
// creates it again and reports the error.
fs::path HostConfig::path() {
    fs::path dir;
    if (auto v = common::os::env("VELORAN_CONFIG"))
        dir = *v;
    else
        dir = user_folder();
    (void)common::os::create_private_dirs(dir);
    return dir / "agent.json";
}

// Absent optional fields stay unset. saver defaults to false and portalPriPokretanju to true. Any
// failure the reader records rejects the whole text.
std::optional<HostConfig> HostConfig::parse(std::string_view text) {
    auto j = common::parse_json_ordered(text);
    if (!j) return std::nullopt;
    common::RecordReader r(*j);
    HostConfig c;
    c.user = r.opt_string("user");
    c.pass = r.opt_string("pass");
    c.token = r.opt_string("token");
    c.deviceId = r.opt_string("deviceId");
    c.deviceSecret = r.opt_string("deviceSecret");
    c.name = r.req_string("name");
    c.signal = r.req_string("signal");
    c.unattended = r.req_bool("unattended");
    c.saver = r.bool_or("saver", false);
    c.portalToken = r.opt_string("portalToken");
    c.portalAtStartup = r.bool_or("portalPriPokretanju", true);
    if (!r.ok()) return std::nullopt;
    return c;
}

// A missing file or unparseable text gives defaults rather than an error. A read failure or
// invalid UTF-8 is returned as an error. An empty name or signal is replaced by its default.
common::Result<HostConfig> HostConfig::load() {
    fs::path p = path();
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return defaults();
    auto text = common::os::read_file(p);
    if (!text) return text.error();
    if (!common::os::valid_utf8(*text)) return Error("stream did not contain valid UTF-8");
    auto c = parse(*text);
    if (!c) return defaults();
    if (c->name.empty()) c->name = default_name();
    if (c->signal.empty()) c->signal = default_signal();
    return *c;
}

std::string HostConfig::to_file_text() const {
    using common::opt_to_json;
    // OrderedJson keeps insertion order, so the file lists fields in the order they are written
    // here.
    OrderedJson j = OrderedJson::object();
    j["user"] = opt_to_json<OrderedJson>(user);
    // the password is never kept on disk once a token stands in for it
    j["pass"] = token ? OrderedJson(nullptr) : opt_to_json<OrderedJson>(pass);
    j["token"] = opt_to_json<OrderedJson>(token);
    j["deviceId"] = opt_to_json<OrderedJson>(deviceId);
    j["deviceSecret"] = opt_to_json<OrderedJson>(deviceSecret);
    j["name"] = name;
    j["signal"] = signal;
    j["unattended"] = unattended;
    j["saver"] = saver;
    j["portalToken"] = opt_to_json<OrderedJson>(portalToken);
    j["portalPriPokretanju"] = portalAtStartup;
    return common::to_file_text(j);
}

common::Status HostConfig::save() const {
    fs::path p = path();
    // Unlike path(), a failure to create the directory is reported here.
    if (auto ec = common::os::create_private_dirs(p.parent_path())) return Error(ec.message());
    return common::os::replace_private_file(p, to_file_text());
}

}  // namespace veloran
