// ffmpeg as the host's screen grabber and H.264 encoder: where it is, which encoders it has,
// the command of one encoder run, the guard of its process, the access-unit splitter of its
// output and the pump that feeds a video track.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/process/async_pipe.hpp>
#include <boost/process/child.hpp>

#include "common/async.h"
#include "common/error.h"
#include "common/rtc.h"
#include "host/media/capture_settings.h"

namespace veloran::video {

namespace bp = boost::process;

// ---- environment probes (each call asks afresh) ----

// ffmpeg beside the running program when it is there, else the bare "ffmpeg".
std::string ffmpeg_put();
bool ima_ffmpeg();
// `where NAME` succeeds.
bool bin_postoji(const std::string& name);
bool x11_dostupan();
bool wayland_sesija();
// ffmpeg, gst-launch-1.0 and gst-inspect-1.0's pipewiresrc are all there.
bool pipewire_dostupan();

// ---- running a program to its end ----

struct Naredba {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Naredba&) const = default;
};

struct Izlaz {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Starts the command with standard input on the null device and the output streams on the
// pipes; `ec` tells when it cannot be started.
bp::child pokreni(const Naredba& n, bp::async_pipe& out, bp::async_pipe& err, std::error_code& ec);
// Runs the command with standard input on the null device, collects both output streams and
// waits for the end. An error only when the program cannot be started.
common::Result<Izlaz> izvrsi(const Naredba& n);
// Runs it with every stream on the null device: its exit code, or an error when it cannot start.
common::Result<int> izvrsi_tiho(const Naredba& n);

// ---- encoders and commands ----

// Of "h264_qsv", "h264_nvenc" and "libx264", those that occur in the listing, in that order.
std::vector<std::string> enkoderi_iz(std::string_view listing);
// `ffmpeg -hide_banner -encoders`, parsed.
std::vector<std::string> enkoderi();

struct Desktop {
    bool operator==(const Desktop&) const = default;
};
// A desktop-portal screen cast fed on standard input; never made on this platform.
struct Portal {
    std::uint32_t w = 0, h = 0;
    bool operator==(const Portal&) const = default;
};
struct Unavailable {
    bool operator==(const Unavailable&) const = default;
};
using CaptureSource = std::variant<Desktop, Portal, Unavailable>;

// How ffmpeg grabs the desktop: gdigrab on Windows, x11grab on an X display.
enum class Grabber { Gdigrab, X11grab };
Grabber zadani_grabber();

// The desktop input arguments for the rectangle and rate of the run.
std::vector<std::string> ulaz_gdigrab(const Kadar& k);
std::vector<std::string> ulaz_x11grab(const Kadar& k, std::string_view display);

// The encoder command, not started. The desktop input follows `grabber`; x11grab reads the
// display name from DISPLAY.
Naredba naredba(std::string_view enkoder, const CaptureSource& source, const Kadar& k);
Naredba naredba(std::string_view enkoder, const CaptureSource& source, const Kadar& k, Grabber grabber);

// Tests: replaces the desktop input arguments of every later encoder command (nullopt restores).
void set_input_override(std::optional<std::vector<std::string>> input);

// ---- the encoder process ----

// Asks for the process to be killed; never waits for it (it is reaped in the background).
void ubij(bp::child& child);

// Owns the processes of one encoder run and kills them when dropped.
struct Straza {
    bp::child encoder;
    std::optional<bp::child> feeder;

    explicit Straza(bp::child enc) : encoder(std::move(enc)) {}
    Straza(Straza&&) = default;
    Straza& operator=(Straza&&) = delete;
    Straza(const Straza&) = delete;
    ~Straza();
};

// Reads the encoder's standard error to its end and logs it once, trimmed, when not empty.
void prati_greske(bp::async_pipe stderr_pipe, std::string enkoder);

// ---- access units ----

using Jedinica = std::shared_ptr<const std::vector<std::uint8_t>>;

// Cuts an H.264 Annex B byte stream into access units.
class AnnexB {
public:
    AnnexB();
    // The access units completed by these bytes, in order.
    std::vector<Jedinica> dodaj(std::span<const std::uint8_t> bytes);
    // The pending bytes as one access unit when they hold a whole one as ffmpeg writes it: a
    // delimiter first, a coded slice last, and a length that is no multiple of 4096 (ffmpeg
    // writes a long unit in pieces of its 32768-byte buffer, each piece a multiple of it). Only
    // meaningful when every byte that ffmpeg has written so far has been given to dodaj().
    std::optional<Jedinica> dovrsi();

    bool has_slice() const { return has_slice_; }
    std::span<const std::uint8_t> pending() const {
        return std::span<const std::uint8_t>(pending_).subspan(head_);
    }

private:
    void restart_scan();

    std::vector<std::uint8_t> pending_;
    std::size_t head_ = 0;  // bytes before head_ are already cut off
    bool has_slice_ = false;
    // Where the last call stopped; a walk over the same bytes reaches the same decisions,
    // so the next call goes on from there instead of from the front.
    bool walking_ = false;    // a first start code was found
    std::size_t scan_ = 0;    // next position to look for a start code (relative to head_)
    std::size_t unit_ = 0;    // start of the unit whose header is awaited (walking_)
    bool header_wait_ = false;
    bool f_ = false;
};

// One access unit as one sample on the track.
common::Status posalji_uzorak(common::rtc::VideoTrack& track, std::span<const std::uint8_t> data,
                              std::chrono::microseconds duration);

// The position in the encoder list of the encoder that last gave a picture, -1 for none.
extern std::atomic<std::int32_t> zapamceni_enkoder;

// The list with the remembered entry moved to the front.
std::vector<std::string> redoslijed(const std::vector<std::string>& list, std::int32_t remembered);

std::chrono::microseconds trajanje_uzorka(std::uint32_t fps);

// An encoder process that has given its first output, with what it has written so far.
class Enkoder {
public:
    Enkoder(std::string name, Kadar k, Straza straza, bp::async_pipe out, std::vector<std::uint8_t> first,
            bool whole_writes);
    const std::string& name() const { return name_; }
    const Kadar& kadar() const { return kadar_; }
    // Feeds its stream into the track, one access unit per sample, until the stream ends (ok)
    // or a read or write fails. Can be cancelled at any await and called again afterwards.
    common::Task<common::Status> pumpaj(common::rtc::VideoTrack& track);

private:
    common::Status send(common::rtc::VideoTrack& track, const std::vector<Jedinica>& units);

    std::string name_;
    Kadar kadar_;
    Straza straza_;
    bp::async_pipe out_;
    std::vector<std::uint8_t> buf_;
    std::size_t first_;  // bytes of the first read not yet handed on
    // Reads end where ffmpeg's writes end: a short read that leaves a whole unit sends it at
    // once instead of when the next one begins.
    bool whole_writes_;
    AnnexB splitter_;
};

// Tries the encoders in turn: the first that gives output within 10 s, or an error.
common::Task<common::Result<std::unique_ptr<Enkoder>>> pokreni(CaptureSource source, Kadar k);

// Tries the encoders in turn and feeds the first that gives a picture into the track until
// its stream ends (ok: the encoder's name) or fails.
common::Task<common::Result<std::string>> pokreni_i_pumpaj(std::shared_ptr<common::rtc::VideoTrack> track,
                                                           CaptureSource source, Kadar k);

}  // namespace veloran::video
