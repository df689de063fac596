// The agent's settings file (agent.json) and its sync folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.h"

namespace tamsic_agent::config {

struct AgentConfig {
    std::optional<std::string> user;
    std::optional<std::string> token;
    std::string name;
    std::string signal;
    bool autoAccept = true;
    std::optional<std::filesystem::path> downloadDir;

    // The built-in settings (not written anywhere).
    static AgentConfig defaults();
    // Only an existing file that cannot be read is an error; a missing or unparsable one gives
    // the built-in settings.
    static common::Result<AgentConfig> load();
    // The record's fields only; nullopt when the text is not a valid record.
    static std::optional<AgentConfig> parse(std::string_view text);
    static std::filesystem::path path();

    common::Status save() const;
    // nullopt when downloadDir cannot be written as text.
    std::optional<std::string> to_file_text() const;
    std::filesystem::path downloads() const;
    // Creates the sync folder and its two files; the folder path, or why it cannot be made.
    common::Result<std::filesystem::path> ensure_sync_dir() const;
};

// The folder of agent.json and of the window files.
std::filesystem::path agent_dir();

std::string default_name();
std::string default_signal();
std::filesystem::path default_sync_dir();
// The first kHostNameBytes bytes of a host name, cut back to a character boundary.
inline constexpr std::size_t kHostNameBytes = 18;
std::string cut_host_name(std::string_view host);

inline constexpr const char* kMarkerName = ".tamsic-sync";
inline constexpr const char* kMarkerText = "Tamsic sync folder. Incoming files land here automatically.\n";
inline constexpr const char* kReadmeName = "README.txt";
inline constexpr const char* kReadmeText =
    "Tamsic sync\n"
    "=============\n"
    "Datoteke koje ti netko baci automatski završe ovdje.\n"
    "Path: Downloads/Tamsic (ili OS ekvivalent Downloads mape).\n";

}  // namespace tamsic_agent::config
