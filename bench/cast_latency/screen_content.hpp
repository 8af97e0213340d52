// ScreenContent: what the drawer shows on the measured screen, picture by picture.
//
// Two kinds of screen, because a cast costs very differently on each:
//   Desktop     a still desktop (background, two windows with lines of text) where only one area
//               moves, like a small video or an animation in a window, and the frame-number plate
//   FullMotion  every pixel changes every picture (a colourful texture panning diagonally), like a
//               full-screen video or game
//
// Pictures are 0x00RRGGBB pixels in a canvas of the screen's size; `render` brings the canvas to
// picture `number` and says which rectangles changed, so the drawer sends only those to the screen.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tovimar::cast_latency {

enum class ContentKind { Desktop, FullMotion };

// "desktop" or "motion".
const char* content_name(ContentKind kind);
bool parse_content(const std::string& text, ContentKind& kind);

struct Rectangle {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class ScreenContent {
  public:
    ScreenContent(ContentKind kind, int width, int height);

    // Brings the canvas (width x height pixels, rows `stride` pixels apart) to picture `number`
    // and returns the rectangles that differ from the previous picture. The first call draws the
    // whole screen.
    std::vector<Rectangle> render(std::uint32_t number, std::span<std::uint32_t> canvas,
                                  int stride);

  private:
    void render_desktop(std::uint32_t number, std::span<std::uint32_t> canvas, int stride,
                        std::vector<Rectangle>& changed);
    void render_motion(std::uint32_t number, std::span<std::uint32_t> canvas, int stride);

    ContentKind kind_;
    int width_;
    int height_;
    bool first_ = true;
    std::vector<std::uint32_t> still_desktop_;  // Desktop: the screen without the moving parts
    std::vector<std::uint32_t> texture_;        // FullMotion: twice the screen in each direction
};

}  // namespace tovimar::cast_latency
