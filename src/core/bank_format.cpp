/*
 * Turns a bank of digests into one run of bytes and back. The encoder puts a length before each
 * digest's own encoding, behind a fixed header; the decoder reads the same fields in the same
 * order and holds the count and each length against the bytes left before relying on them. A
 * format error inside one digest is reported again with that digest's index in front.
 */
#include "bank_format.h"

#include <string>
#include <utility>

#include "tdigest_format.h"

namespace vorn {

namespace {

constexpr char kBankMagic[4] = {'V', 'T', 'D', 'B'};
// Magic, version, compression and buffer size take 4 bytes each and the count 8: 4 * 4 + 8 = 24.
constexpr std::size_t kBankHeaderSize = 24;

}  // namespace

std::vector<std::uint8_t> encodeBank(const NTDigest& bank) {
  // Digests are encoded before anything is written so that the total is known: two of 100 and 60
  // bytes give 24 + 108 + 68 = 200.
  std::vector<std::vector<std::uint8_t>> digests;
  digests.reserve(bank.size());
  std::size_t size = kBankHeaderSize;
  for (std::size_t i = 0; i < bank.size(); ++i) {
    digests.push_back(encodeTDigest(bank.digest(i)));
    size += 8 + digests.back().size();
  }
  Writer out(size);
  out.magic(kBankMagic);
  out.u32(kFormatVersion);
  out.u32(bank.compression());
  out.u32(bank.bufferSize());
  out.u64(digests.size());
  for (const std::vector<std::uint8_t>& digest : digests) {
    out.u64(digest.size());
    out.raw(digest);
  }
  return out.take();
}

NTDigest decodeBank(const std::uint8_t* data, std::size_t size) {
  if (size < kBankHeaderSize) {
    malformed("truncated: " + std::to_string(size) + " bytes, less than the " +
              std::to_string(kBankHeaderSize) + " of a bank's header");
  }
  Reader in(data, size);
  checkMagicAndVersion(in, kBankMagic, "NTDigest");
  const std::uint32_t compression = in.u32();
  const std::uint32_t bufferSize = in.u32();
  if (compression < kMinCompression) {
    malformed("bank compression " + std::to_string(compression) + " is below the minimum of " +
              std::to_string(kMinCompression));
  }
  const std::uint64_t count = in.u64();
  // Dividing avoids a product that could wrap past 2^64 for a huge count. This bound also comes
  // before the reserve below, which allocates by the count.
  if (count > in.left() / (8 + kDigestHeaderSize)) {
    malformed(std::to_string(count) + " digests cannot fit in the " + std::to_string(in.left()) +
              " bytes after the header");
  }
  // What the bank's constructor refuses.
  const MemoryFit fit = memoryFit(static_cast<double>(count), compression, bufferSize);
  if (!fit.fits()) {
    malformed("a bank of " + std::to_string(count) + " digests of compression " +
              std::to_string(compression) + " and buffer size " + std::to_string(bufferSize) + " " +
              fit.shortfall());
  }
  std::vector<TDigest> digests;
  digests.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::string name = "digest " + std::to_string(i);
    if (in.left() < 8) malformed(name + ": truncated before its length");
    const std::uint64_t length = in.u64();
    if (length > in.left()) {
      malformed(name + ": its length " + std::to_string(length) + " exceeds the " +
                std::to_string(in.left()) + " bytes left");
    }
    try {
      digests.push_back(decodeTDigest(in.bytes(length), length));
    } catch (const FormatError& error) {
      malformed(name + ": " + error.what());
    }
    const TDigest& digest = digests.back();
    // Each digest carries its own parameters, so they can only be compared with the bank's once it
    // is decoded.
    if (digest.compression() != compression) {
      malformed(name + ": compression " + std::to_string(digest.compression()) +
                " differs from the bank's " + std::to_string(compression));
    }
    // A buffer of 0 grows to room for one value on the digest's first value.
    if (digest.bufferSize() != bufferSize && !(bufferSize == 0 && digest.bufferSize() == 1)) {
      malformed(name + ": buffer size " + std::to_string(digest.bufferSize()) +
                " differs from the bank's " + std::to_string(bufferSize));
    }
  }
  // The digests must use up the input exactly.
  if (in.left() != 0) malformed(std::to_string(in.left()) + " bytes follow the last digest");
  return NTDigest(std::move(digests), compression, bufferSize);
}

}  // namespace vorn
