// agent.json: the host's settings, login data and device identity.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.h"
#include "common/core/json.h"

namespace veloran {

struct HostConfig {
    std::optional<std::string> user;
    std::optional<std::string> pass;
    std::optional<std::string> token;
    std::optional<std::string> deviceId;
    std::optional<std::string> deviceSecret;
    std::string name;
    std::string signal;
    bool unattended = false;
    bool saver = false;
    std::optional<std::string> portalToken;
    bool portalAtStartup = true;

    bool operator==(const HostConfig&) const = default;

    static std::filesystem::path path();
    static common::Result<HostConfig> load();
    common::Status save() const;

    // The built-in settings.
    static HostConfig defaults();
    // Strict read of the file's text; nullopt when it does not parse as the record.
    static std::optional<HostConfig> parse(std::string_view text);
    // The file's text with all eleven keys (pass as null while a token is present).
    std::string to_file_text() const;
};

std::string default_name();
std::string default_signal();
// The name part from a host name: at most kHostNameBytes bytes, cut on a character boundary.
inline constexpr std::size_t kHostNameBytes = 20;
std::string cut_host_name(std::string_view host);

// The built-in public STUN host (VELORAN_STUN overrides it).
std::string stun_host();

}  // namespace veloran
