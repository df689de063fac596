// status.json: the host's current phase, published for its desktop window.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/core/error.h"

namespace veloran {

// The record kept in status.json, shared between HostStatus::load, write and set_phase.
struct HostStatus {
    bool online = false;
    std::string phase = "offline";
    std::optional<std::string> user;
    std::optional<std::string> deviceId;
    std::optional<std::string> name;
    std::optional<std::string> error;
    // Seconds since the epoch, stamped by write and by load when it marks a dead writer offline.
    std::uint64_t updatedAt = 0;
    // The process that last wrote the record; 0 means none, and load treats an online record whose
    // pid is no longer alive as offline.
    std::uint32_t pid = 0;

    bool operator==(const HostStatus&) const = default;

    static std::filesystem::path path();
    static HostStatus load();
    common::Status write();

    static std::optional<HostStatus> parse(std::string_view text);
    std::string to_file_text() const;
};

// Rewrites status.json: nullopt user, device_id and name keep the stored values, while error
// always replaces the stored one.
void set_phase(const std::string& phase, bool online, std::optional<std::string> error,
               std::optional<std::string> user, std::optional<std::string> device_id,
               std::optional<std::string> name);

std::string format_device_id(std::string_view id);

}  // namespace veloran
