// fake-ffmpeg: a stand-in for the ffmpeg program, for the external encoder's tests.
//
// It takes the same arguments as the real program (it reads only "-s WxH" and "-g N"), reads raw
// NV12 pictures from standard input and writes one small H.264-shaped access unit per picture to
// standard output: an access unit delimiter, then a slice NAL unit (type 5 for the first picture
// and every N-th, else type 1) whose payload names the picture. The environment chooses how:
//
//   FAKE_FFMPEG_MODE   units (default)   four-byte start codes before every NAL unit
//                      three-byte        three-byte start codes
//                      dribble           the output goes out one byte per write
//                      double            two access units per picture
//                      stall             never reads its input; sleeps until killed
//                      exit              exits at once without reading
//                      exit-after-3      answers three pictures, then exits
//   FAKE_FFMPEG_ARGS   a file that receives the arguments, one per line
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool write_all(const std::uint8_t* data, std::size_t size, bool dribble) {
    while (size > 0) {
        const ssize_t written = write(STDOUT_FILENO, data, dribble ? 1 : size);
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool read_all(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t got = read(STDIN_FILENO, data, size);
        if (got <= 0) {
            return false;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

std::vector<std::uint8_t> access_unit(unsigned index, bool key, bool three_byte) {
    std::vector<std::uint8_t> unit;
    auto start_code = [&] {
        if (!three_byte) {
            unit.push_back(0);
        }
        unit.insert(unit.end(), {0, 0, 1});
    };
    start_code();
    unit.insert(unit.end(), {0x09, 0xF0});  // access unit delimiter
    start_code();
    unit.push_back(key ? 0x65 : 0x41);  // IDR slice or non-IDR slice
    // Payload: the picture number, spelled with bytes that can never form a start code.
    for (int shift = 0; shift < 32; shift += 4) {
        unit.push_back(static_cast<std::uint8_t>(0x80 | ((index >> shift) & 0x0F)));
    }
    return unit;
}

}  // namespace

int main(int argc, char** argv) {
    const char* mode_text = std::getenv("FAKE_FFMPEG_MODE");
    const std::string mode = mode_text != nullptr ? mode_text : "units";
    if (const char* args_file = std::getenv("FAKE_FFMPEG_ARGS")) {
        if (FILE* out = std::fopen(args_file, "w")) {
            for (int i = 1; i < argc; ++i) {
                std::fprintf(out, "%s\n", argv[i]);
            }
            std::fclose(out);
        }
    }
    unsigned width = 0;
    unsigned height = 0;
    unsigned gop = 1u << 30;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "-s") == 0) {
            std::sscanf(argv[i + 1], "%ux%u", &width, &height);
        } else if (std::strcmp(argv[i], "-g") == 0) {
            gop = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
        }
    }
    if (mode == "exit") {
        return 0;
    }
    if (mode == "stall") {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    if (width == 0 || height == 0 || gop == 0) {
        std::fprintf(stderr, "fake-ffmpeg: no picture size\n");
        return 2;
    }
    std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height * 3 / 2);
    const bool three_byte = mode == "three-byte";
    const bool dribble = mode == "dribble";
    const int units_per_picture = mode == "double" ? 2 : 1;
    const unsigned last = mode == "exit-after-3" ? 3 : ~0u;
    unsigned produced = 0;
    for (unsigned index = 0; index < last && read_all(picture.data(), picture.size()); ++index) {
        for (int u = 0; u < units_per_picture; ++u) {
            const auto unit = access_unit(produced, produced % gop == 0, three_byte);
            if (!write_all(unit.data(), unit.size(), dribble)) {
                return 1;
            }
            ++produced;
        }
    }
    return 0;
}
