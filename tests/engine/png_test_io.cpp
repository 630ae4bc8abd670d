/*
 * Decodes, writes and rewrites png files through libpng for tests, and builds byte inputs and zlib
 * checks for them. decodePng reads a png into a DecodedPng whose stream holds the rows as libpng
 * hands them out. recodePng and convertPng both start from that decode: recodePng stores the same
 * pixels in another colour type, depth, interlace, filter or text layout, and convertPng changes
 * the pixels and writes them back through encodePng. writePngRows and readWith drive the engine's
 * own PngWriter and PngReader instead, passing rows a slice at a time and collecting what the
 * reader reports. The helpers that write overwrite the file at the path they are given.
 */
#include "png_test_io.h"

#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/platform.h"

namespace pixcrate::testing {

namespace {

// Frames that arm setjmp hold no objects with destructors.
bool decodeInto(FILE* f, DecodedPng* out, std::vector<uint8_t>* stream) {
  // On any libpng error, control comes back to the setjmp below, which frees the structs and
  // returns false. Fields and rows filled before the error stay as they are.
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    return false;
  }
  png_init_io(png, f);
  png_read_info(png, info);
  out->width = png_get_image_width(png, info);
  out->height = png_get_image_height(png, info);
  out->bitDepth = png_get_bit_depth(png, info);
  out->colorType = png_get_color_type(png, info);
  out->rowBytes = png_get_rowbytes(png, info);
  // The stream is sized for every row before reading. png_set_interlace_handling returns seven
  // passes for an Adam7 image and one otherwise, and each pass writes into the same row buffers.
  stream->resize(out->rowBytes * out->height);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < out->height; ++y) {
      png_read_row(png, stream->data() + y * out->rowBytes, nullptr);
    }
  }
  // Reads the chunks after the image data, so a file that is cut or broken there also fails the
  // decode.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

// Writes a non-interlaced RGB or RGBA png from rows that are rowBytes apart. libpng errors return
// false through the same setjmp pattern as decoding.
bool encodeFrom(FILE* f, uint32_t width, uint32_t height, int bitDepth, bool alpha,
                const uint8_t* rows, size_t rowBytes) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, bitDepth,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, rows + y * rowBytes);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// The image to write in another form: 8-bit samples where the stored
// ones are (palette, grey <= 8 bits), else 16-bit, one row after another.
struct Recoding {
  uint32_t width = 0;
  uint32_t height = 0;
  int bitDepth = 8;
  int colorType = PNG_COLOR_TYPE_RGB;
  // Filled only for the palette form. paletteAlpha has one entry for each leading palette colour
  // that is not fully opaque.
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;
  // Used for tRNS only when hasTransparent is set: red, green and blue for RGB, gray for grey.
  png_color_16 transparent{};
  bool hasTransparent = false;
  size_t rowBytes = 0;
  std::vector<uint8_t> rows;
};

// Writes r in the chosen form. A nonzero idatBytes sets libpng's compression buffer size, a
// nonzero filters mask limits the row filters, interlaced picks Adam7, and text adds one text
// chunk before the image data and one after it.
bool writeRecoding(FILE* f, const Recoding& r, const PngForm& form) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_init_io(png, f);
  if (form.idatBytes > 0) png_set_compression_buffer_size(png, form.idatBytes);
  if (form.filters != 0) png_set_filter(png, 0, form.filters);
  png_set_IHDR(png, info, r.width, r.height, r.bitDepth, r.colorType,
               form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!r.palette.empty()) {
    png_set_PLTE(png, info, r.palette.data(), static_cast<int>(r.palette.size()));
  }
  // tRNS takes the palette alpha when there is any, and otherwise the single transparent colour.
  if (!r.paletteAlpha.empty()) {
    png_set_tRNS(png, info, r.paletteAlpha.data(), static_cast<int>(r.paletteAlpha.size()),
                 nullptr);
  } else if (r.hasTransparent) {
    png_set_tRNS(png, info, nullptr, 0, &r.transparent);
  }
  png_text before{};
  before.compression = PNG_TEXT_COMPRESSION_NONE;
  before.key = const_cast<char*>("Comment");
  before.text = const_cast<char*>("re-saved without loss");
  if (form.text) png_set_text(png, info, &before, 1);
  png_write_info(png, info);
  // With Adam7 the full rows are passed once per pass, and libpng takes the pixels each pass
  // needs.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < r.height; ++y) {
      png_write_row(png, const_cast<uint8_t*>(r.rows.data()) + y * r.rowBytes);
    }
  }
  // This text is set after the rows, so png_write_end, which is given info, writes it after the
  // image data.
  png_text after = before;
  after.key = const_cast<char*>("Software");
  after.text = const_cast<char*>("a converter");
  if (form.text) png_set_text(png, info, &after, 1);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Samples of `bits` bits packed most significant first into rows.
std::vector<uint8_t> packSamples(const std::vector<uint16_t>& samples, uint32_t width,
                                 uint32_t height, int bits, size_t& rowBytes) {
  // Rows round up to whole bytes: width 5 at 2 bits is 10 bits, which needs 2 bytes.
  rowBytes = (size_t{width} * static_cast<size_t>(bits) + 7) / 8;
  // The rows start zeroed so the or-ing below starts clean and any unused low bits in a row's last
  // byte stay zero.
  std::vector<uint8_t> rows(rowBytes * height, 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint16_t v = samples[size_t{y} * width + x];
      uint8_t* row = rows.data() + y * rowBytes;
      if (bits == 16) {
        row[2 * x] = static_cast<uint8_t>(v >> 8);
        row[2 * x + 1] = static_cast<uint8_t>(v);
      } else {
        const size_t bit = size_t{x} * static_cast<size_t>(bits);
        // Samples narrower than a byte fill each byte from its high bits. At 2 bits, x = 1 starts
        // at bit 2 and is shifted left by 8 - 2 - 2 = 4.
        row[bit / 8] |= static_cast<uint8_t>(v << (8 - bits - static_cast<int>(bit % 8)));
      }
    }
  }
  return rows;
}

// The fewest bits (1, 2, 4 or 8) that hold `count` palette indexes.
int indexBits(size_t count) {
  // The bit count doubles from 1 until the indexes fit. For 5 colours, 2 and 4 entries are too
  // few, so it stops at 16 entries and returns 4. 256 colours give 8, and 0 or 1 colour gives 1.
  int bits = 1;
  while ((size_t{1} << bits) < count) bits *= 2;
  return bits;
}

// The fewest bits (1, 2, 4 or 8) whose scaled values give every 8-bit
// grey in `greys` exactly.
int greyBits(const std::vector<uint16_t>& greys) {
  // A depth fits when every grey is a multiple of 255 divided by that depth's largest value. The
  // steps are 255, 85 and 17, so {0, 85, 255} needs 2 bits and {0, 17} needs 4.
  for (int bits : {1, 2, 4}) {
    const int step = 255 / ((1 << bits) - 1);
    if (std::all_of(greys.begin(), greys.end(), [&](uint16_t g) { return g % step == 0; })) {
      return bits;
    }
  }
  return 8;
}

// Fills r with the recoded rows and header fields for form.color. It returns PixelsDoNotFit when
// the pixels can't be stored that way without loss. png is 8- or 16-bit RGB or RGBA, as recodePng
// checks before calling.
Recoded planRecoding(const DecodedPng& png, const PngForm& form, Recoding& r) {
  const bool alpha = png.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  const int channels = alpha ? 4 : 3;
  const int bytes = png.bitDepth / 8;
  const size_t pixels = size_t{png.width} * png.height;
  r.width = png.width;
  r.height = png.height;
  // Reads channel c of pixel p; a 16-bit sample is read with its first byte as the high byte.
  auto sample = [&](size_t p, int c) -> uint16_t {
    const uint8_t* at = png.stream.data() + (p * channels + static_cast<size_t>(c)) * bytes;
    return bytes == 2 ? static_cast<uint16_t>(at[0] << 8 | at[1]) : at[0];
  };
  const uint16_t maxSample = bytes == 2 ? 0xFFFF : 0xFF;
  auto isGrey = [&](size_t p) { return sample(p, 0) == sample(p, 1) && sample(p, 1) == sample(p, 2); };
  switch (form.color) {
    case PngForm::Color::Same:
      r.bitDepth = png.bitDepth;
      r.colorType = png.colorType;
      r.rowBytes = png.rowBytes;
      r.rows = png.stream;
      return Recoded::Done;
    case PngForm::Color::Palette: {
      // Palette entries are 8 bits, so a 16-bit source never fits, and neither do more than 256
      // distinct colours.
      if (bytes != 1) return Recoded::PixelsDoNotFit;
      std::vector<uint32_t> colours;  // RGBA, in order of first use
      std::vector<uint16_t> indexes(pixels);
      for (size_t p = 0; p < pixels; ++p) {
        // Each pixel packs into one RGBA word, with alpha 0xFF when the source has no alpha, so
        // equal pixels get the same index.
        const uint32_t c = uint32_t{sample(p, 0)} << 24 | uint32_t{sample(p, 1)} << 16 |
                           uint32_t{sample(p, 2)} << 8 | (alpha ? sample(p, 3) : 0xFFu);
        auto at = std::find(colours.begin(), colours.end(), c);
        if (at == colours.end()) {
          if (colours.size() == 256) return Recoded::PixelsDoNotFit;
          at = colours.insert(colours.end(), c);
        }
        indexes[p] = static_cast<uint16_t>(at - colours.begin());
      }
      // Colours with alpha first, so that tRNS lists only those.
      std::vector<size_t> order(colours.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      // The stable sort moves every colour that is not fully opaque ahead of the opaque ones, and
      // each group keeps its first-use order. For example, first uses opaque A, clear B, opaque C
      // become B, A, C.
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return (colours[a] & 0xFF) != 0xFF && (colours[b] & 0xFF) == 0xFF;
      });
      // slot maps each first-use index to its place in the palette, and indexes is rewritten
      // through it further down.
      std::vector<uint16_t> slot(colours.size());
      for (size_t k = 0; k < order.size(); ++k) {
        const uint32_t c = colours[order[k]];
        slot[order[k]] = static_cast<uint16_t>(k);
        r.palette.push_back(png_color{static_cast<png_byte>(c >> 24),
                                      static_cast<png_byte>(c >> 16),
                                      static_cast<png_byte>(c >> 8)});
        if ((c & 0xFF) != 0xFF) r.paletteAlpha.push_back(static_cast<png_byte>(c));
      }
      for (uint16_t& index : indexes) index = slot[index];
      r.colorType = PNG_COLOR_TYPE_PALETTE;
      // Without smallestDepth, each index stays one byte.
      r.bitDepth = form.smallestDepth ? indexBits(colours.size()) : 8;
      r.rows = packSamples(indexes, r.width, r.height, r.bitDepth, r.rowBytes);
      return Recoded::Done;
    }
    case PngForm::Color::Grey:
    case PngForm::Color::GreyAlpha:
    case PngForm::Color::RgbTransparency: {
      // RgbTransparency skips the grey check. Grey and GreyAlpha reject any pixel whose three
      // colour samples differ.
      const bool grey = form.color != PngForm::Color::RgbTransparency;
      for (size_t p = 0; p < pixels; ++p) {
        if (grey && !isGrey(p)) return Recoded::PixelsDoNotFit;
      }
      if (form.color == PngForm::Color::GreyAlpha) {
        // GreyAlpha keeps the alpha channel as it is, so the source must have one.
        if (!alpha) return Recoded::PixelsDoNotFit;
        r.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;
        r.bitDepth = png.bitDepth;
        std::vector<uint16_t> samples;
        for (size_t p = 0; p < pixels; ++p) {
          samples.push_back(sample(p, 0));
          samples.push_back(sample(p, 3));
        }
        // Each row has two samples per pixel, grey then alpha, at the source depth.
        r.rows = packSamples(samples, r.width * 2, r.height, r.bitDepth, r.rowBytes);
        return Recoded::Done;
      }
      // Alpha, if any, only as one colour that is wholly transparent, all
      // other pixels opaque.
      std::optional<size_t> clear;
      // The first pixel with zero alpha sets the clear colour. Any other partial alpha, or a
      // zero-alpha pixel of a different colour, rejects the form.
      for (size_t p = 0; alpha && p < pixels; ++p) {
        const uint16_t a = sample(p, 3);
        if (a == maxSample) continue;
        if (a != 0) return Recoded::PixelsDoNotFit;
        if (!clear) clear = p;
        for (int c = 0; c < 3; ++c) {
          if (sample(p, c) != sample(*clear, c)) return Recoded::PixelsDoNotFit;
        }
      }
      if (alpha && !clear) return Recoded::PixelsDoNotFit;  // alpha that says nothing
      // No opaque pixel may share the clear colour, because tRNS would make it transparent too.
      for (size_t p = 0; clear && p < pixels; ++p) {
        bool same = true;
        for (int c = 0; c < 3; ++c) same = same && sample(p, c) == sample(*clear, c);
        if (same && sample(p, 3) != 0) return Recoded::PixelsDoNotFit;
      }
      if (!grey) {
        // RgbTransparency needs a clear colour; an image with only opaque pixels does not take
        // this form.
        if (!clear) return Recoded::PixelsDoNotFit;
        r.colorType = PNG_COLOR_TYPE_RGB;
        r.bitDepth = png.bitDepth;
        std::vector<uint16_t> samples;
        for (size_t p = 0; p < pixels; ++p) {
          for (int c = 0; c < 3; ++c) samples.push_back(sample(p, c));
        }
        r.rows = packSamples(samples, r.width * 3, r.height, r.bitDepth, r.rowBytes);
        r.hasTransparent = true;
        r.transparent.red = sample(*clear, 0);
        r.transparent.green = sample(*clear, 1);
        r.transparent.blue = sample(*clear, 2);
        return Recoded::Done;
      }
      std::vector<uint16_t> greys;
      for (size_t p = 0; p < pixels; ++p) greys.push_back(sample(p, 0));
      r.colorType = PNG_COLOR_TYPE_GRAY;
      // 16-bit greys keep 16 bits. 8-bit greys shrink to the depth greyBits finds, and only when
      // smallestDepth is set.
      r.bitDepth = bytes == 2 ? 16 : (form.smallestDepth ? greyBits(greys) : 8);
      if (r.bitDepth < 8) {
        // Scaling divides by the step: at 2 bits, 170 / 85 = 2.
        for (uint16_t& g : greys) g = static_cast<uint16_t>(g / (255 / ((1 << r.bitDepth) - 1)));
      }
      if (clear) {
        r.hasTransparent = true;
        // The tRNS grey is taken after scaling, so it matches the stored sample.
        r.transparent.gray = greys[*clear];
      }
      r.rows = packSamples(greys, r.width, r.height, r.bitDepth, r.rowBytes);
      return Recoded::Done;
    }
  }
  // Reached only for a colour form that none of the cases names.
  return Recoded::Failed;
}

}  // namespace

// Only 8- or 16-bit RGB or RGBA sources are accepted. A plan that doesn't fit returns its result
// before the file is opened, so the file stays untouched. Done needs both the write and the close
// to succeed.
Recoded recodePng(const std::string& utf8Path, const PngForm& form) {
  const DecodedPng png = decodePng(utf8Path);
  if (!png.ok || (png.colorType != PNG_COLOR_TYPE_RGB && png.colorType != PNG_COLOR_TYPE_RGB_ALPHA) ||
      (png.bitDepth != 8 && png.bitDepth != 16)) {
    return Recoded::Failed;
  }
  Recoding r;
  const Recoded planned = planRecoding(png, form, r);
  if (planned != Recoded::Done) return planned;
  FILE* f = std::fopen(utf8Path.c_str(), "wb");
  if (!f) return Recoded::Failed;
  const bool ok = writeRecoding(f, r, form);
  return std::fclose(f) == 0 && ok ? Recoded::Done : Recoded::Failed;
}

// Rewrites the png with a lossy change: 16 bits down to 8, alpha removed, or the last row and
// column cut off. Each change returns false when the source can't take it.
bool convertPng(const std::string& utf8Path, Lossy conversion) {
  const DecodedPng png = decodePng(utf8Path);
  if (!png.ok) return false;
  const bool alpha = png.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  const size_t channels = alpha ? 4 : 3;
  const size_t bytes = static_cast<size_t>(png.bitDepth / 8);
  const size_t samples = png.stream.size() / bytes;
  std::vector<uint8_t> out;
  uint32_t width = png.width;
  uint32_t height = png.height;
  int bitDepth = png.bitDepth;
  bool outAlpha = alpha;
  switch (conversion) {
    case Lossy::EightBits:
      if (bytes != 2) return false;
      for (size_t k = 0; k < samples; ++k) {
        const unsigned v = unsigned{png.stream[2 * k]} << 8 | png.stream[2 * k + 1];
        // Rounds each 16-bit sample to 8 bits: 0 gives 0, and 65535 gives (65535 * 255 + 32895) >>
        // 16 = 255.
        out.push_back(static_cast<uint8_t>((v * 255u + 32895u) >> 16));
      }
      bitDepth = 8;
      break;
    case Lossy::AlphaDropped:
      if (!alpha) return false;
      for (size_t k = 0; k < samples; ++k) {
        // In RGBA samples, index 3 of each group of four is the alpha.
        if (k % 4 == 3) continue;
        out.insert(out.end(), png.stream.begin() + static_cast<std::ptrdiff_t>(k * bytes),
                   png.stream.begin() + static_cast<std::ptrdiff_t>((k + 1) * bytes));
      }
      outAlpha = false;
      break;
    case Lossy::Cropped: {
      if (width < 2 || height < 2) return false;
      const size_t pixelBytes = channels * bytes;
      // Copies the first height - 1 rows, each without its last pixel, so a 3 x 3 source becomes 2
      // x 2.
      for (uint32_t y = 0; y + 1 < height; ++y) {
        const auto row = png.stream.begin() + static_cast<std::ptrdiff_t>(y * png.rowBytes);
        out.insert(out.end(), row, row + static_cast<std::ptrdiff_t>((width - 1) * pixelBytes));
      }
      --width;
      --height;
      break;
    }
  }
  return encodePng(utf8Path, width, height, bitDepth, outAlpha, out);
}

// ok stays false when the file doesn't open. Otherwise the rows are moved in even after a failed
// decode.
DecodedPng decodePng(const std::string& utf8Path) {
  DecodedPng out;
  FILE* f = std::fopen(utf8Path.c_str(), "rb");
  if (!f) return out;
  std::vector<uint8_t> stream;
  out.ok = decodeInto(f, &out, &stream);
  std::fclose(f);
  out.stream = std::move(stream);
  return out;
}

bool encodePng(const std::string& utf8Path, uint32_t width, uint32_t height, int bitDepth,
               bool alpha, const std::vector<uint8_t>& stream) {
  // Any bit depth other than 16 is counted as one byte per sample.
  const size_t rowBytes = static_cast<size_t>(width) * (alpha ? 4 : 3) * (bitDepth == 16 ? 2 : 1);
  std::vector<uint8_t> rows(rowBytes * height, 0);
  // A shorter stream leaves the remaining bytes zero, and a longer one is cut to the image size.
  std::memcpy(rows.data(), stream.data(), std::min(rows.size(), stream.size()));
  FILE* f = std::fopen(utf8Path.c_str(), "wb");
  if (!f) return false;
  const bool ok = encodeFrom(f, width, height, bitDepth, alpha, rows.data(), rowBytes);
  return std::fclose(f) == 0 && ok;
}

// Xorshift bytes, so the same seed always gives the same bytes. Seed 0 starts the state at 1; an
// all-zero state would stay zero.
std::vector<uint8_t> noiseBytes(size_t length, uint64_t seed) {
  std::vector<uint8_t> out(length);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

std::vector<uint8_t> textBytes(size_t length) {
  static const char kLine[] = "worker 3 handled request 1187 in 14 ms; queue depth 2\n";
  std::vector<uint8_t> out(length);
  for (size_t i = 0; i < length; ++i) {
    // The fixed line repeats without its terminating zero, and each byte is raised by 0, 1 or 2 in
    // turn every 997 bytes. For example, bytes 997 to 1993 are raised by 1.
    out[i] = static_cast<uint8_t>(kLine[i % (sizeof kLine - 1)] + (i / 997) % 3);
  }
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool inflateAll(const std::vector<uint8_t>& zlib, size_t expectedLength,
                std::vector<uint8_t>& out) {
  // The buffer has one byte beyond expectedLength, so output longer than expected either fails or
  // comes back with a length the caller can see is wrong.
  out.assign(expectedLength + 1, 0);
  uLongf length = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &length, zlib.data(), static_cast<uLong>(zlib.size())) != Z_OK) {
    return false;
  }
  out.resize(length);
  return true;
}

// Checks that the raw deflate data from byte mark, up to the zlib stream's 4-byte Adler-32
// trailer, inflates on its own to exactly input from `from` onward and ends the stream. Window
// bits of -15 ask zlib for raw deflate with no header. The spare output byte makes any extra
// output show up as a length mismatch.
bool inflatesAlone(const std::vector<uint8_t>& zlib, size_t mark,
                   const std::vector<uint8_t>& input, size_t from) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  std::vector<uint8_t> out(input.size() - from + 1);
  z.next_in = const_cast<uint8_t*>(zlib.data() + mark);
  z.avail_in = static_cast<uInt>(zlib.size() - 4 - mark);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&z, Z_SYNC_FLUSH);
  const size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  return result == Z_STREAM_END && produced == input.size() - from &&
         std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(produced),
                    input.begin() + static_cast<std::ptrdiff_t>(from));
}

// Writes rows through the engine's PngWriter, rowsPerCall rows a call with a shorter last call:
// height 10 at 4 rows a call gives 4, 4, 2. rows must be exactly the image size and rowsPerCall
// must be nonzero. The writer is destroyed and the file closed in every case, and the close does
// not affect the result.
bool writePngRows(const std::string& utf8Path, const PngEncoding& encoding, uint32_t width,
                  uint32_t height, int bitDepth, bool alpha, const std::vector<uint8_t>& rows,
                  size_t rowsPerCall) {
  const size_t rowBytes = size_t{width} * (alpha ? 4 : 3) * static_cast<size_t>(bitDepth / 8);
  if (rows.size() != rowBytes * height || rowsPerCall == 0) return false;
  std::vector<uint8_t> buffer = rows;  // pngWriteRows takes rows it may change
  platform::File file = platform::File::createAlways(platform::fromUtf8(utf8Path));
  if (!file) return false;
  PngWriteSink sink{&file, false};
  PngWriter* writer = pngCreateWriter(&sink, encoding);
  if (!writer) return false;
  bool ok = pngWriteHeader(writer, width, height, bitDepth, alpha);
  for (uint32_t y = 0; ok && y < height; y += static_cast<uint32_t>(rowsPerCall)) {
    const size_t count = std::min<size_t>(rowsPerCall, height - y);
    ok = pngWriteRows(writer, buffer.data() + y * rowBytes, count, rowBytes);
  }
  ok = ok && pngWriteEnd(writer);
  pngDestroyWriter(writer);
  file.close();
  return ok;
}

// Reads through the engine's PngReader with the given inflater, optional read-ahead and inflate
// segments, rowsPerCall rows a call. It reports the header, the rows, the end and the reader's
// counters.
PngReadOutcome readWith(const std::u16string& path, PngInflater inflater, bool readAhead,
                        size_t rowsPerCall, const PngInflateSegments* segments,
                        PngRgbTransparency transparency) {
  PngReadOutcome out;
  platform::File file = platform::File::openRead(path);
  PngReaderPtr reader(pngCreateReader(&file, 0, inflater));
  PngImageHeader header;
  out.header = reader && pngReadHeader(reader.get(), header, transparency);
  out.fields = header;
  // When the header fails, only header and fields are set in the result.
  if (!out.header) return out;
  if (segments) pngSetInflateSegments(reader.get(), *segments);
  if (readAhead) pngStartReadAhead(reader.get());
  std::vector<uint8_t> rows(header.rowBytes * rowsPerCall);
  out.allRows = true;
  for (uint32_t y = 0; y < header.height; y += static_cast<uint32_t>(rowsPerCall)) {
    const size_t count = std::min<size_t>(rowsPerCall, header.height - y);
    if (!pngReadRows(reader.get(), rows.data(), count, header.rowBytes)) {
      out.allRows = false;
      break;
    }
    out.rows.insert(out.rows.end(), rows.begin(),
                    rows.begin() + static_cast<std::ptrdiff_t>(count * header.rowBytes));
  }
  // The end is tried only after every row has been read.
  out.end = out.allRows && pngReadEnd(reader.get());
  out.hitEndOfFile = pngReaderHitEndOfFile(reader.get());
  out.usedIsal = pngReaderUsedIsal(reader.get());
  out.segmentsAccepted = pngReaderSegmentsAccepted(reader.get());
  out.mostInputAhead = pngReaderMostInputAhead(reader.get());
  return out;
}

}  // namespace pixcrate::testing
