/*
 * Turns a test_block into the bytes of a stored block, well-formed or broken on purpose.
 * encode_block writes the version byte, then for version 29 one zstd frame around v29_payload, and
 * otherwise the fields in the open, with node data and metadata each in a zlib stream of its own.
 * The helpers append big-endian fields to a string, so the order of calls is the layout. Header
 * values such as the content width are written unchecked, which lets a test spoil one field and
 * keep the rest sound.
 */
#include "block_data/block_encoder.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace {

void put_u8(std::string& s, unsigned v) { s.push_back(static_cast<char>(v & 0xFF)); }
// High byte first: 0x0805 becomes 08 05. Bits above the sixteenth are dropped without an error.
void put_u16(std::string& s, unsigned v) {
  put_u8(s, v >> 8);
  put_u8(s, v);
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v >> 16);
  put_u16(s, v & 0xFFFF);
}
void put_s32(std::string& s, std::int32_t v) { put_u32(s, static_cast<std::uint32_t>(v)); }
// The length is cut to 16 bits but the whole text is appended, so the two agree only up to 65535
// bytes.
void put_str16(std::string& s, const std::string& text) {
  put_u16(s, static_cast<unsigned>(text.size()));
  s += text;
}

// Entries keep the given order, repeated and unused ids included: tests depend on a later entry of
// one id coming later in the bytes.
std::string mapping_bytes(const test_block& b) {
  std::string s;
  put_u8(s, b.mapping_version);
  put_u16(s, static_cast<unsigned>(b.mapping.size()));
  for (const auto& [id, name] : b.mapping) {
    put_u16(s, id);
    put_str16(s, name);
  }
  return s;
}

std::string static_object_bytes(const test_block& b) {
  std::string s;
  put_u8(s, 0);
  put_u16(s, static_cast<unsigned>(b.objects.size()));
  for (const test_static_object& o : b.objects) {
    put_u8(s, o.type);
    put_s32(s, o.x);
    put_s32(s, o.y);
    put_s32(s, o.z);
    put_str16(s, o.data);
  }
  return s;
}

// An entry takes 2 + 4 + 4 = 10 bytes whatever timer_entry_length says; callers write that field
// themselves, so a test can falsify it alone.
std::string timer_entries(const test_block& b) {
  std::string s;
  put_u16(s, static_cast<unsigned>(b.timers.size()));
  for (const test_timer& t : b.timers) {
    put_u16(s, t.node);
    put_s32(s, t.timeout);
    put_s32(s, t.elapsed);
  }
  return s;
}

std::string metadata_list(const test_block& b) {
  if (!b.metadata.empty()) return b.metadata;
  if (b.version == 22) return std::string("\x00\x01\x00\x00", 4);  // Legacy list, no entries.
  return std::string(1, '\0');
}

}  // namespace

std::string node_bytes(const test_block& b) {
  if (b.raw_nodes) return *b.raw_nodes;
  std::string param0, param2(b.param2.begin(), b.param2.end());
  for (std::size_t i = 0; i < 4096; ++i) {
    const unsigned id = b.ids[i];
    // Any width but 2 takes the one-byte path, so a block of width 0 or 3 still gets full node
    // data and is wrong in its width field only.
    if (b.content_width == 2) {
      put_u16(param0, id);
    } else if (id < 0x80) {
      put_u8(param0, id);
    } else if (id >= 0x800 && id <= 0xFFF) {
      // A high id spills its low nibble into the high nibble of param2: id 0x805 with param2 0x0B
      // gives the bytes 0x80 and 0x5B.
      put_u8(param0, id >> 4);
      param2[i] = static_cast<char>((id & 0xF) << 4 | (b.param2[i] & 0x0F));
    } else {
      throw std::invalid_argument("id not writable with content width 1");
    }
  }
  return param0 + std::string(b.param1.begin(), b.param1.end()) + param2;
}

// The mapping precedes the node data here, unlike in older versions. Without extras, 1 + 3 + 3
// bytes follow the nodes, a tail the truncation tests subtract.
std::string v29_payload(const test_block& b) {
  std::string s;
  put_u8(s, b.flags);
  put_u16(s, b.lighting_complete);
  put_u32(s, b.timestamp);
  s += mapping_bytes(b);
  put_u8(s, b.content_width);
  put_u8(s, b.params_width);
  s += node_bytes(b);
  s += metadata_list(b);
  s += static_object_bytes(b);
  put_u8(s, b.timer_entry_length);
  s += timer_entries(b);
  return s;
}

std::string encode_block(const test_block& b) {
  std::string s;
  put_u8(s, b.version);
  // Only 29 itself is framed; a test's version 30 gets the older layout below.
  if (b.version == 29) return s + zstd_frame(v29_payload(b), b.zstd_level, b.zstd_window_log);
  put_u8(s, b.flags);
  if (b.version >= 27) put_u16(s, b.lighting_complete);
  put_u8(s, b.content_width);
  put_u8(s, b.params_width);
  // raw_node_stream goes in uncompressed, to spoil the stream itself; raw_nodes spoils only what a
  // valid stream contains.
  s += b.raw_node_stream ? *b.raw_node_stream : zlib_stream(node_bytes(b), b.zlib_level);
  s += zlib_stream(metadata_list(b), b.zlib_level);
  if (b.version == 23) put_u8(s, 0);
  if (b.version == 24) {
    put_u8(s, b.early_timer_version.value_or(b.timers.empty() ? 0 : 1));
    if (!b.timers.empty()) s += timer_entries(b);
  }
  s += static_object_bytes(b);
  put_u32(s, b.timestamp);
  s += mapping_bytes(b);
  if (b.version >= 25) {
    put_u8(s, b.timer_entry_length);
    s += timer_entries(b);
  }
  return s;
}

std::string zlib_stream(const std::string& data, int level) {
  // Holds the buffer's capacity going in and the compressed length coming out, hence the resize
  // below.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                level) != Z_OK) {
    throw std::runtime_error("compress2 failed");
  }
  out.resize(size);
  return out;
}

std::string zstd_frame(const std::string& data, int level, int window_log) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer in{data.data(), data.size(), 0};
  // Feeding the data before ending the frame leaves its size unknown to the
  // frame, as in a block the engine wrote.
  std::size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  // A positive result means bytes are still to be flushed, zero that the frame is complete.
  while (!ZSTD_isError(r)) {
    r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (r == 0) break;
  }
  // Freed before the error check, so that the throw does not leak the context.
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
  out.resize(o.pos);
  return out;
}

std::string chest_metadata(std::uint8_t version) {
  const std::string inventory =
      "List main 2\nWidth 0\nItem build:brick 5\nEmpty\nEndInventoryList\nEndInventory\n";
  std::string s;
  if (version == 22) {
    put_u16(s, 1);
    put_u16(s, 1);
    put_u16(s, 16);
    put_u16(s, 1);  // A type number of the legacy list; its body is opaque here.
    put_str16(s, "Chest\n" + inventory);
    return s;
  }
  put_u8(s, version >= 28 ? 2 : 1);
  put_u16(s, 1);
  put_u16(s, 16);
  put_u32(s, 1);
  put_str16(s, "infotext");
  put_u32(s, 5);
  s += "Chest";
  if (version >= 28) put_u8(s, 0);
  return s + inventory;
}
