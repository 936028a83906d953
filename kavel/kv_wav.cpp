/*
 * Decodes RIFF WAVE files into a mono 16-bit kv_MonoSound. A chunk scan finds one 'fmt ' chunk,
 * parsed into a SampleLayout, and one 'data' chunk after it. The data is then read in blocks, with
 * each sample made float by sample_at and each block averaged and quantised by kv_sound_append.
 * kv_sound_begin must run first, since it resets the sound and enforces the channel and rate
 * bounds the append relies on.
 */
#include "kavel/kv_wav.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

constexpr uint16_t FORMAT_PCM = 0x0001;
constexpr uint16_t FORMAT_FLOAT = 0x0003;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xfffe;
// An extensible file names its sample format by a GUID: the plain format tag, then these bytes.
constexpr uint8_t SUBFORMAT_GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
// The 'fmt ' fields read: the plain ones, and the extensible ones up to the end of that GUID.
constexpr size_t FMT_PLAIN_SIZE = 16;
constexpr size_t FMT_EXTENSIBLE_SIZE = 40;
constexpr size_t CHUNK_HEADER_SIZE = 8;
constexpr size_t BLOCK_FRAMES = 4096;

uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t u32_at(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct SampleLayout {
    int channels = 0;
    int rate = 0;
    int sample_bytes = 0;  // 1 and 2 are PCM, 4 is float
};

// False for sample formats we do not read; kv_sound_begin judges the channels and the rate.
bool parse_fmt(const uint8_t* fmt, size_t size, SampleLayout& layout) {
    if (size < FMT_PLAIN_SIZE) return false;
    uint16_t format = u16_at(fmt);
    if (format == FORMAT_EXTENSIBLE) {
        if (size < FMT_EXTENSIBLE_SIZE ||
            std::memcmp(fmt + 26, SUBFORMAT_GUID_TAIL, sizeof SUBFORMAT_GUID_TAIL) != 0)
            return false;
        // In the extensible format, the real format tag is the first two bytes of the sub-format
        // GUID.
        format = u16_at(fmt + 24);
    }
    const uint16_t bits = u16_at(fmt + 14);
    layout.channels = u16_at(fmt + 2);
    // Rates above INT_MAX are clamped rather than wrapped negative, so kv_sound_begin rejects them
    // by its upper bound.
    layout.rate = static_cast<int>(std::min<uint32_t>(u32_at(fmt + 4), INT_MAX));
    layout.sample_bytes = bits / 8;
    // Other sizes are refused here, e.g. 24-bit PCM, which would give sample_bytes 3.
    return (format == FORMAT_PCM && (bits == 8 || bits == 16)) || (format == FORMAT_FLOAT && bits == 32);
}

// Normalised as libsndfile reads it, so that both decoders give the same sound.
float sample_at(const uint8_t* p, int sample_bytes) {
    switch (sample_bytes) {
    case 1:
        // 8-bit samples are unsigned around 128: byte 0 gives -1.0, 128 gives 0 and 255 gives
        // 0.9921875.
        return static_cast<float>(int{p[0]} - 128) * (1.0f / 128.0f);
    case 2:
        return static_cast<float>(static_cast<int16_t>(u16_at(p))) * (1.0f / 32768.0f);
    default: {
        const uint32_t bits = u32_at(p);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    }
}

// Callers keep offset + size within the file, so the offset fits fseek's long.
bool read_at(std::FILE* file, uint64_t offset, void* out, size_t size) {
    return std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(out, 1, size, file) == size;
}

}  // namespace

bool kv_sound_begin(kv_MonoSound& sound, int channels, int rate, size_t expected_frames) {
    // Reset first, so a refused stream leaves an empty sound with rate 0.
    sound = kv_MonoSound();
    if (channels < 1 || channels > KV_SOUND_MAX_CHANNELS || rate <= 0 || rate > KV_SOUND_MAX_RATE) return false;
    sound.rate = rate;
    sound.samples.reserve(std::min(expected_frames, KV_SOUND_MAX_FRAMES));
    return true;
}

bool kv_sound_append(kv_MonoSound& sound, const float* frames, size_t frame_count, int channels) {
    // Written as a subtraction so the check cannot overflow, and run before any push, so a refused
    // block appends nothing.
    if (frame_count > KV_SOUND_MAX_FRAMES - sound.samples.size()) return false;
    for (size_t f = 0; f < frame_count; ++f) {
        const float* frame = frames + f * static_cast<size_t>(channels);
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += frame[c];
        // The mean can leave [-1, 1] for float input: stereo samples 1.5 and 1.0 average to 1.25,
        // which clamps to 1 and becomes 32767.
        const float sample = std::clamp(sum / static_cast<float>(channels), -1.0f, 1.0f);
        sound.samples.push_back(static_cast<int16_t>(std::lrint(sample * 32767.0f)));
    }
    return true;
}

bool kv_wav_read(std::FILE* file, kv_MonoSound& sound) {
    if (std::fseek(file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(file);
    if (end < 0) return false;
    const uint64_t file_size = static_cast<uint64_t>(end);

    uint8_t riff[12];
    if (!read_at(file, 0, riff, sizeof riff) || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return false;

    // Chunk sizes are only believed up to the end of the file; the RIFF size is not needed.
    SampleLayout layout;
    bool have_fmt = false;
    uint64_t data_offset = 0;  // 0 until the data chunk is found
    uint64_t data_bytes = 0;
    // The scan stops once fewer than 8 bytes remain for a chunk header; chunks of other kinds are
    // skipped.
    for (uint64_t at = sizeof riff; at + CHUNK_HEADER_SIZE <= file_size;) {
        uint8_t header[CHUNK_HEADER_SIZE];
        if (!read_at(file, at, header, sizeof header)) return false;
        const uint32_t size = u32_at(header + 4);
        const uint64_t body = at + CHUNK_HEADER_SIZE;
        // Clips the declared size to the bytes actually present; body is at most file_size here,
        // so the subtraction cannot wrap.
        const uint64_t present = std::min<uint64_t>(size, file_size - body);
        if (std::memcmp(header, "fmt ", 4) == 0) {
            uint8_t fmt[FMT_EXTENSIBLE_SIZE];
            const size_t fmt_size = static_cast<size_t>(std::min<uint64_t>(present, sizeof fmt));
            if (have_fmt || !read_at(file, body, fmt, fmt_size) || !parse_fmt(fmt, fmt_size, layout)) return false;
            have_fmt = true;
        } else if (std::memcmp(header, "data", 4) == 0) {
            // A 'data' chunk before 'fmt ', or a second one, is refused. A body offset is at least
            // 20, so 0 can mark "not found".
            if (!have_fmt || data_offset != 0) return false;
            data_offset = body;
            data_bytes = present;
        }
        // An odd size skips one pad byte: size 5 at body 100 puts the next header at 106. A
        // declared size past the end moves at beyond file_size and ends the loop.
        at = body + size + (size & 1);  // chunks of odd size are padded to an even one
    }
    if (data_offset == 0) return false;

    const size_t channels = static_cast<size_t>(layout.channels);
    const size_t frame_bytes = channels * static_cast<size_t>(layout.sample_bytes);
    // A partial trailing frame is dropped: 16-bit stereo has frame_bytes 4, so 10 data bytes give
    // 2 frames. frame_bytes is 0 only with 0 channels, which kv_sound_begin refuses.
    const uint64_t frames = frame_bytes == 0 ? 0 : data_bytes / frame_bytes;
    if (!kv_sound_begin(sound, layout.channels, layout.rate, static_cast<size_t>(frames))) return false;

    // With 0 frames the buffers stay empty and the loop is skipped, giving an empty sound and
    // true.
    const size_t block_frames = static_cast<size_t>(std::min<uint64_t>(frames, BLOCK_FRAMES));
    std::vector<uint8_t> raw(block_frames * frame_bytes);
    std::vector<float> block(block_frames * channels);
    if (std::fseek(file, static_cast<long>(data_offset), SEEK_SET) != 0) return false;
    for (uint64_t left = frames; left > 0;) {
        const size_t count = static_cast<size_t>(std::min<uint64_t>(left, block_frames));
        if (std::fread(raw.data(), frame_bytes, count, file) != count) return false;
        for (size_t i = 0; i < count * channels; ++i)
            block[i] = sample_at(raw.data() + i * static_cast<size_t>(layout.sample_bytes), layout.sample_bytes);
        if (!kv_sound_append(sound, block.data(), count, layout.channels)) return false;
        left -= count;
    }
    return true;
}

bool kv_wav_load(const kv_str& path, kv_MonoSound& sound) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    const bool ok = kv_wav_read(file, sound);
    std::fclose(file);
    return ok;
}
