// Picture content for tests that look at a screen: an X window filled with a colour (the
// server paints it itself, so no event loop is needed) and a striped root window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace testsupport {

class PatternWindow {
public:
    // A mapped top-level window at (x, y), w x h, named `title`, filled with `rgb` (0xRRGGBB).
    // Fails the test (and leaves ok() false) when the display cannot be opened.
    PatternWindow(const std::string& display, int x, int y, unsigned w, unsigned h, const std::string& title,
                  std::uint32_t rgb);
    ~PatternWindow();  // closes the window
    PatternWindow(const PatternWindow&) = delete;
    PatternWindow& operator=(const PatternWindow&) = delete;

    bool ok() const { return dpy_ != nullptr; }
    // Repaints the window in another colour.
    void set_colour(std::uint32_t rgb);
    unsigned long id() const { return win_; }

private:
    Display* dpy_ = nullptr;
    unsigned long win_ = 0;
};

// The pixel value of colour `rgb` (0xRRGGBB) in the display's default colour map.
unsigned long pixel_of(Display* dpy, std::uint32_t rgb);

// An unmapped top-level window at (x, y), w x h, named `title`, with that background pixel and
// those events selected, that asks the window manager to keep its place and size.
unsigned long create_window(Display* dpy, int x, int y, unsigned w, unsigned h, unsigned long background,
                            long event_mask, const std::string& title);

// Paints the root window with vertical bars of eight colours.
bool paint_root(const std::string& display);

// Where the X pointer is on the root window.
struct PointerPos {
    int x = 0, y = 0;
};
std::optional<PointerPos> query_pointer(const std::string& display);

}  // namespace testsupport
