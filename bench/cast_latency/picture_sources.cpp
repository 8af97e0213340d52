/*
 * Two picture sources feed the decode observer: the newest decoded picture and a running count of
 * decoded pictures. CastReceiverSource wraps a test receiver and reads both from its observations.
 * StreamReceiverSource listens on a loopback TCP port and serves one connection on its own thread.
 * It demuxes that connection as NUT through libavformat, decodes each H.264 packet, saves the
 * decoded bytes to a file, and publishes results under mutex_ with changed_ to wake waiters.
 * Destroying it sets the stop flag that every blocking poll checks, so the thread ends within
 * about kStopPollMs.
 */
#include "bench/cast_latency/picture_sources.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace tovimar::cast_latency {

namespace {

// The id the receiver double announces; the cast is told to connect to it.
constexpr const char* kReceiverId = "cast-latency-receiver";
// How long a blocked read or accept waits before it looks at the stop flag again.
constexpr int kStopPollMs = 100;
// The demuxer's read buffer; a read returns whatever the socket has, so the size adds no delay.
constexpr int kReadBufferSize = 64 * 1024;

// The receiver announces itself under kReceiverId, takes only H.264 video and saves what it
// receives at save.
test_receiver::Options receiver_options(const std::filesystem::path& save) {
    test_receiver::Options options;
    options.id = kReceiverId;
    options.name = "Latency Receiver";
    options.video = std::vector<std::string>{"h264"};
    options.save_video = save;
    return options;
}

}  // namespace

CastReceiverSource::CastReceiverSource(const std::filesystem::path& save)
    : receiver_id_(kReceiverId), receiver_(receiver_options(save)) {}

// Returns true only when on_new ran. The predicate calls it at most once, for the first
// observation whose count is above seen and that holds a picture. With seen 4 and a count of 7,
// the caller learns that pictures 5 and 6 were never handed to it.
bool CastReceiverSource::wait_for_picture(std::uint64_t seen, std::chrono::milliseconds timeout,
                                          const OnNewPicture& on_new) {
    bool called = false;
    receiver_.wait_until(
        [&](const test_receiver::Observations& seen_so_far) {
            const auto decoded = static_cast<std::uint64_t>(seen_so_far.decoded_pictures);
            if (!called && decoded > seen && seen_so_far.last_picture) {
                on_new(decoded, *seen_so_far.last_picture);
                called = true;
            }
            return called;
        },
        timeout);
    return called;
}

std::vector<std::string> CastReceiverSource::problems() const {
    return receiver_.observations().decode_errors;
}

Result<std::unique_ptr<StreamReceiverSource>, std::string> StreamReceiverSource::listen(
    const std::filesystem::path& save) {
    // sin_port stays zero from the value-initialisation, so bind takes a free port, which
    // getsockname then reads back into address.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return unexpected(std::string("cannot make a socket: ") + std::strerror(errno));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // errno is copied before close, which may change it.
        const std::string reason = std::strerror(errno);
        ::close(listener);
        return unexpected("cannot listen on 127.0.0.1: " + reason);
    }
    return std::unique_ptr<StreamReceiverSource>(
        new StreamReceiverSource(listener, ntohs(address.sin_port), save));
}

StreamReceiverSource::StreamReceiverSource(int listener, std::uint16_t port,
                                           std::filesystem::path save)
    : listener_(listener), port_(port), save_(std::move(save)) {
    thread_ = std::thread([this] { run(); });
}

// The flag goes first so run and read_some leave their poll loops; only after the join may the
// listener be closed.
StreamReceiverSource::~StreamReceiverSource() {
    stopping_.store(true);
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(listener_);
}

// The listener is polled with a timeout so a stop is noticed. The first accepted connection is
// served to its end and the thread then returns, so no later connection is accepted.
void StreamReceiverSource::run() {
    while (!stopping_.load()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, kStopPollMs) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        serve(connection);
        ::close(connection);
        return;  // one stream per run
    }
}

// Reads for the demuxer, waiting in kStopPollMs steps. Returns the bytes received, AVERROR_EOF
// when the peer closed, or an AVERROR for other failures. It returns AVERROR_EXIT once stopping is
// set, which ends av_read_frame.
int StreamReceiverSource::read_some(std::uint8_t* buffer, int size) {
    while (!stopping_.load()) {
        pollfd waiting{connection_, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, kStopPollMs);
        if (ready < 0 && errno != EINTR) {
            return AVERROR(errno);
        }
        if (ready <= 0) {
            continue;
        }
        const ssize_t got = ::recv(connection_, buffer, static_cast<std::size_t>(size), 0);
        if (got > 0) {
            return static_cast<int>(got);
        }
        if (got == 0) {
            return AVERROR_EOF;
        }
        if (errno != EINTR && errno != EAGAIN) {
            return AVERROR(errno);
        }
    }
    return AVERROR_EXIT;
}

// The decoded bytes of each packet go to save_, with the stream's extradata in front of the first
// one.
void StreamReceiverSource::serve(int connection) {
    connection_ = connection;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kReadBufferSize));
    AVIOContext* io = avio_alloc_context(
        buffer, kReadBufferSize, 0, this,
        [](void* self, std::uint8_t* into, int size) {
            return static_cast<StreamReceiverSource*>(self)->read_some(into, size);
        },
        nullptr, nullptr);
    AVFormatContext* format = avformat_alloc_context();
    // When io could not be made, the buffer is still this function's to free; otherwise io holds
    // it.
    if (!io || !format) {
        publish({}, "out of memory");
        av_free(io ? io->buffer : buffer);
        avio_context_free(&io);
        avformat_free_context(format);
        return;
    }
    io->seekable = 0;
    format->pb = io;
    // Packets arrive whole; parsers would only hold them back.
    format->flags |=
        AVFMT_FLAG_CUSTOM_IO | AVFMT_FLAG_NOBUFFER | AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    // A null URL with pb already set makes libavformat read through read_some; a failed open frees
    // format and sets it to null.
    if (avformat_open_input(&format, nullptr, av_find_input_format("nut"), nullptr) < 0) {
        publish({}, "the stream did not start with a NUT header");
    } else {
        int video = -1;
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                video = static_cast<int>(i);
                break;
            }
        }
        auto decoder = test_receiver::PictureDecoder::open("h264");
        if (video < 0 || !decoder) {
            publish({}, "the stream carries no H.264 video");
        } else {
            // The encoder's parameter sets travel in the stream header; the decoder gets them in
            // front of the first picture, as an in-band stream would carry them.
            const AVCodecParameters* parameters = format->streams[video]->codecpar;
            std::vector<std::uint8_t> unit(parameters->extradata,
                                           parameters->extradata + parameters->extradata_size);
            std::ofstream saved(save_, std::ios::binary | std::ios::trunc);
            AVPacket* packet = av_packet_alloc();
            // Each video packet is decoded at once, so its pictures are published without waiting
            // for the next packet; packets of other streams are only released.
            while (packet && av_read_frame(format, packet) >= 0) {
                if (packet->stream_index == video) {
                    unit.insert(unit.end(), packet->data, packet->data + packet->size);
                    std::string error;
                    auto pictures = decoder->decode(unit, error);
                    publish(std::move(pictures), error);
                    saved.write(reinterpret_cast<const char*>(unit.data()),
                                static_cast<std::streamsize>(unit.size()));
                    // Emptied so the parameter sets go in front of the first packet only.
                    unit.clear();
                }
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
        avformat_close_input(&format);
    }
    // With custom input the buffer and the context stay ours.
    av_freep(&io->buffer);
    avio_context_free(&io);
    avformat_free_context(format);
}

// Adds the batch to the running count and keeps only its last picture. It records a non-empty
// error and wakes waiters once the lock is released.
void StreamReceiverSource::publish(std::vector<test_receiver::Picture> pictures,
                                   const std::string& error) {
    {
        std::lock_guard lock(mutex_);
        decoded_ += pictures.size();
        if (!pictures.empty()) {
            last_picture_ = std::move(pictures.back());
        }
        if (!error.empty()) {
            problems_.push_back(error);
        }
    }
    changed_.notify_all();
}

// on_new runs with mutex_ held, so it sees the count and picture of one publish, and the decoder
// thread's next publish waits until it returns.
bool StreamReceiverSource::wait_for_picture(std::uint64_t seen, std::chrono::milliseconds timeout,
                                            const OnNewPicture& on_new) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return decoded_ > seen && last_picture_; })) {
        return false;
    }
    on_new(decoded_, *last_picture_);
    return true;
}

// Returns a copy taken under the lock, since the decoder thread may still be adding to the list.
std::vector<std::string> StreamReceiverSource::problems() const {
    std::lock_guard lock(mutex_);
    return problems_;
}

}  // namespace tovimar::cast_latency
