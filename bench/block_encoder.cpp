/*
 * Serialises a test_block into the stored bytes of its version, appending big-endian fields to a
 * string. block_encoder::encode puts the version byte first and then takes one of three layouts:
 * version 29 gathers everything else in one payload and compresses it as a single zstd frame,
 * while the versions below 22 and those from 22 up keep most fields plain and compress just the
 * nodes and the metadata, each as its own zlib stream. Uncompressed bytes are gathered in plain_
 * and the result in blob_, both reused from call to call along with the compression contexts. The
 * free functions at the end run the same code with a temporary encoder or string.
 */
#include "bench/block_encoder.h"

#include <zlib.h>
#include <zstd.h>

#include <climits>
#include <new>
#include <stdexcept>

namespace {

void put_u8(std::string& s, unsigned v) { s.push_back(static_cast<char>(v & 0xFF)); }
// High byte first. Bits above the low 16 are dropped by put_u8's mask, so 0x12345 is written as 23
// 45.
void put_u16(std::string& s, unsigned v) {
  put_u8(s, v >> 8);
  put_u8(s, v);
}
void put_u32(std::string& s, std::uint32_t v) {
  put_u16(s, v >> 16);
  put_u16(s, v & 0xFFFF);
}
void put_s32(std::string& s, std::int32_t v) { put_u32(s, static_cast<std::uint32_t>(v)); }
void put_str16(std::string& s, const std::string& text) {
  put_u16(s, static_cast<unsigned>(text.size()));
  s += text;
}

// The node arrays with `cw` bytes of param0 per node (1 or 2).
void append_nodes(const test_block& b, std::size_t cw, std::string& out) {
  // The string grows before the pointers are taken, since resizing can move its storage. It gains
  // 16384 bytes for width 2 and 12288 for width 1.
  const std::size_t start = out.size();
  out.resize(start + 4096 * (cw + 2));
  char* param0 = &out[start];
  char* param1 = param0 + 4096 * cw;
  char* param2 = param1 + 4096;
  for (std::size_t i = 0; i < 4096; ++i) {
    const unsigned id = b.ids[i];
    param1[i] = static_cast<char>(b.param1[i]);
    param2[i] = static_cast<char>(b.param2[i]);
    if (cw == 2) {
      param0[2 * i] = static_cast<char>(id >> 8);
      param0[2 * i + 1] = static_cast<char>(id & 0xFF);
    } else if (id < 0x80) {
      param0[i] = static_cast<char>(id);
    } else if (id >= 0x800 && id <= 0xFFF) {
      // The id's low nibble replaces the high nibble of param2: id 0x812 with param2 0x35 gives
      // param0 0x81 and param2 0x25. Split ids start at 0x800 so that param0 is at least 0x80,
      // which keeps them apart from one-byte ids; 0x80 to 0x7FF would collide with those and are
      // refused.
      param0[i] = static_cast<char>(id >> 4);
      param2[i] = static_cast<char>((id & 0xF) << 4 | (b.param2[i] & 0x0F));
    } else {
      throw std::invalid_argument("id not writable with content width 1");
    }
  }
}

void append_mapping(const test_block& b, std::string& s) {
  put_u8(s, b.mapping_version);
  put_u16(s, static_cast<unsigned>(b.mapping.size()));
  for (const auto& [id, name] : b.mapping) {
    put_u16(s, id);
    put_str16(s, name);
  }
}

void append_static_objects(const test_block& b, std::string& s) {
  put_u8(s, 0);
  put_u16(s, static_cast<unsigned>(b.objects.size()));
  for (const test_static_object& o : b.objects) {
    put_u8(s, o.type);
    put_s32(s, o.x);
    put_s32(s, o.y);
    put_s32(s, o.z);
    put_str16(s, o.data);
  }
}

void append_timer_entries(const test_block& b, std::string& s) {
  put_u16(s, static_cast<unsigned>(b.timers.size()));
  for (const test_timer& t : b.timers) {
    put_u16(s, t.node);
    put_s32(s, t.timeout);
    put_s32(s, t.elapsed);
  }
}

void append_metadata_list(const test_block& b, std::string& s) {
  if (!b.metadata.empty()) {
    s += b.metadata;
  } else if (b.version == 22) {
    // The explicit length is needed because the literal holds zero bytes, at which a plain C
    // string would end.
    s.append("\x00\x01\x00\x00", 4);  // Legacy list, no entries.
  } else {
    s.push_back('\0');
  }
}

// Unlike the older layouts, this one puts the timestamp and the name mapping ahead of the nodes.
void append_v29_payload(const test_block& b, std::string& s) {
  put_u8(s, b.flags);
  put_u16(s, b.lighting_complete);
  put_u32(s, b.timestamp);
  append_mapping(b, s);
  put_u8(s, b.content_width);
  put_u8(s, b.params_width);
  append_node_bytes(b, s);
  append_metadata_list(b, s);
  append_static_objects(b, s);
  put_u8(s, b.timer_entry_length);
  append_timer_entries(b, s);
}

}  // namespace

struct block_encoder::contexts {
  z_stream deflater{};
  int deflate_level = INT_MIN;  // INT_MIN: the deflater is not set up.
  ZSTD_CCtx* zstd = nullptr;

  // If this throws, the destructor does not run, and nothing has been acquired that it would have
  // to release.
  contexts() : zstd(ZSTD_createCCtx()) {
    if (zstd == nullptr) throw std::bad_alloc();
  }
  ~contexts() {
    if (deflate_level != INT_MIN) deflateEnd(&deflater);
    ZSTD_freeCCtx(zstd);
  }
  contexts(const contexts&) = delete;
  contexts& operator=(const contexts&) = delete;
};

block_encoder::block_encoder() : contexts_(std::make_unique<contexts>()) {}
// Defined here, where contexts is a complete type; the header only declares it, and unique_ptr
// needs the full type to delete it.
block_encoder::~block_encoder() = default;

const std::string& block_encoder::encode(const test_block& b) {
  std::string& s = blob_;
  // Clearing also discards what a call that threw halfway left behind.
  s.clear();
  put_u8(s, b.version);
  if (b.version == 29) {
    plain_.clear();
    append_v29_payload(b, plain_);
    append_zstd(plain_.data(), plain_.size(), b.zstd_level, b.zstd_window_log, s);
    return s;
  }
  put_u8(s, b.flags);
  // Here the nodes always take one byte of id, whatever content_width says, and neither raw_nodes
  // nor raw_node_stream is consulted.
  if (b.version < 22) {
    plain_.clear();
    append_nodes(b, 1, plain_);
    append_zlib(plain_.data(), plain_.size(), b.zlib_level, s);
    plain_.assign(b.metadata.empty() ? std::string("\x00\x01\x00\x00", 4) : b.metadata);
    append_zlib(plain_.data(), plain_.size(), b.zlib_level, s);
    put_u16(s, 0);
    append_static_objects(b, s);
    put_u32(s, b.timestamp);
    return s;
  }
  if (b.version >= 27) put_u16(s, b.lighting_complete);
  put_u8(s, b.content_width);
  put_u8(s, b.params_width);
  if (b.raw_node_stream) {
    // Appended as it is, without compression, so a test can supply a damaged stream.
    s += *b.raw_node_stream;
  } else {
    plain_.clear();
    append_node_bytes(b, plain_);
    append_zlib(plain_.data(), plain_.size(), b.zlib_level, s);
  }
  plain_.clear();
  append_metadata_list(b, plain_);
  append_zlib(plain_.data(), plain_.size(), b.zlib_level, s);
  if (b.version == 23) put_u8(s, 0);
  if (b.version == 24) {
    // An override changes this byte alone. Whether a count and entries follow depends on the
    // timers: with none, not even a zero count is written.
    put_u8(s, b.early_timer_version.value_or(b.timers.empty() ? 0 : 1));
    if (!b.timers.empty()) append_timer_entries(b, s);
  }
  append_static_objects(b, s);
  put_u32(s, b.timestamp);
  append_mapping(b, s);
  // From version 25 on the timers come last, after the mapping, and their count is written even
  // when it is 0.
  if (b.version >= 25) {
    put_u8(s, b.timer_entry_length);
    append_timer_entries(b, s);
  }
  return s;
}

// `data` must not point into `out`, which is resized before the input is read; encode therefore
// keeps plain_ and blob_ apart.
void block_encoder::append_zlib(const char* data, std::size_t size, int level, std::string& out) {
  z_stream& z = contexts_->deflater;
  // The settings of compress2, so that the stream is the one it would write.
  if (contexts_->deflate_level != level) {
    if (contexts_->deflate_level != INT_MIN) deflateEnd(&z);
    // Marked as not set up before the new attempt, so that a failing deflateInit does not lead the
    // destructor or a later call to end the same stream twice.
    contexts_->deflate_level = INT_MIN;
    z = z_stream{};
    if (deflateInit(&z, level) != Z_OK) throw std::runtime_error("deflateInit failed");
    contexts_->deflate_level = level;
  } else if (deflateReset(&z) != Z_OK) {
    throw std::runtime_error("deflateReset failed");
  }
  const std::size_t start = out.size();
  // The bound covers the worst case for this level, so one deflate call with Z_FINISH can complete
  // the stream.
  const uLong bound = deflateBound(&z, static_cast<uLong>(size));
  out.resize(start + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[start]);
  z.avail_out = static_cast<uInt>(bound);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  // total_out restarts at 0 with each init or reset, so it counts this stream alone and trims the
  // unused room.
  out.resize(start + z.total_out);
}

void block_encoder::append_zstd(const char* data, std::size_t size, int level, int window_log,
                                std::string& out) {
  ZSTD_CCtx* cctx = contexts_->zstd;
  // Parameters are reset too, or a window log set for one block would carry over to a later one
  // that asks for the level's own.
  ZSTD_CCtx_reset(cctx, ZSTD_reset_session_and_parameters);
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, level);
  if (window_log != 0) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  const std::size_t start = out.size();
  out.resize(start + ZSTD_compressBound(size) + 64);
  ZSTD_outBuffer o{&out[start], out.size() - start, 0};
  ZSTD_inBuffer in{data, size, 0};
  // Feeding the data before ending the frame leaves its size unknown to the
  // frame, as in a block the engine wrote.
  std::size_t r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_continue);
  // The first call returns a size hint, not a sign of completion, so the frame still has to be
  // ended; with ZSTD_e_end, 0 means that it is complete and flushed.
  while (!ZSTD_isError(r)) {
    r = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (r == 0) break;
  }
  if (ZSTD_isError(r)) throw std::runtime_error(ZSTD_getErrorName(r));
  out.resize(start + o.pos);
}

void append_node_bytes(const test_block& b, std::string& out) {
  if (b.raw_nodes) {
    out += *b.raw_nodes;
    return;
  }
  // Any width other than 2 is laid out as 1, so a block can store an odd width byte and still have
  // node data.
  append_nodes(b, b.content_width == 2 ? 2 : 1, out);
}

std::string node_bytes(const test_block& b) {
  std::string s;
  append_node_bytes(b, s);
  return s;
}

std::string v29_payload(const test_block& b) {
  std::string s;
  append_v29_payload(b, s);
  return s;
}

std::string encode_block(const test_block& b) {
  block_encoder encoder;
  // The returned reference is copied into the result before the local encoder, which owns the
  // string, is destroyed.
  return encoder.encode(b);
}

std::string zlib_stream(const std::string& data, int level) {
  block_encoder encoder;
  std::string out;
  encoder.append_zlib(data.data(), data.size(), level, out);
  return out;
}

std::string zstd_frame(const std::string& data, int level, int window_log) {
  block_encoder encoder;
  std::string out;
  encoder.append_zstd(data.data(), data.size(), level, window_log, out);
  return out;
}

std::string chest_metadata(std::uint8_t version, std::uint16_t node) {
  const std::string inventory =
      "List main 2\nWidth 0\nItem build:brick 5\nEmpty\nEndInventoryList\nEndInventory\n";
  std::string s;
  if (version == 22) {
    // The same leading 1 as in the empty legacy list, then a count of one entry where that has 0.
    put_u16(s, 1);
    put_u16(s, 1);
    put_u16(s, node);
    put_u16(s, 1);  // A type number of the legacy list; its body is opaque here.
    put_str16(s, "Chest\n" + inventory);
    return s;
  }
  put_u8(s, version >= 28 ? 2 : 1);
  put_u16(s, 1);
  put_u16(s, node);
  put_u32(s, 1);
  put_str16(s, "infotext");
  // The length of "Chest", in 32 bits where the variable's name has a 16-bit length.
  put_u32(s, 5);
  s += "Chest";
  // List version 2 has one more byte after each variable's value.
  if (version >= 28) put_u8(s, 0);
  return s + inventory;
}

std::string entity_data(const std::string& name, const std::string& state) {
  std::string s;
  put_u8(s, 1);
  put_str16(s, name);
  // The state's length takes 32 bits, so it may exceed the 65535 bytes that the name's field can
  // express.
  put_u32(s, static_cast<std::uint32_t>(state.size()));
  s += state;
  put_u16(s, 1);
  for (int i = 0; i < 4; ++i) put_s32(s, 0);  // Three velocities and the yaw.
  return s;
}
