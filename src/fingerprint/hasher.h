// The two 64-bit perceptual hashes of a frame (DCT hash and difference hash),
// their distance and the confidence a distance stands for.
//
// Used by the front ends (every FrameSample is hashed), the frame-hash matcher
// and the hash cache (text form).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace veltrano::fingerprint {

// A perceptual hash value: bits laid out as rows of 8, bit (r, c) at index
// 8r + c. Normally 64 bits; another size only arises from damaged text.
class HashValue {
 public:
  HashValue() = default;
  // `bits[i]` is bit i (index order).
  explicit HashValue(std::vector<bool> bits);
  // Text form: the bits in index order as one binary number, bit 0 most
  // significant, as lowercase hexadecimal digits (16 for 64 bits).
  std::string to_hex() const;
  // Reads the text form back (either letter case). Throws std::invalid_argument
  // when `text` is not a hexadecimal number.
  static HashValue from_hex(const std::string& text);

  std::size_t size() const { return bits_.size(); }
  bool bit(std::size_t index) const { return bits_[index]; }
  bool operator==(const HashValue&) const = default;

 private:
  std::vector<bool> bits_;
};

// Number of differing bits; throws std::invalid_argument for different sizes.
int hamming(const HashValue& a, const HashValue& b);

struct DualHash {
  HashValue phash;
  HashValue dhash;
  bool operator==(const DualHash&) const = default;
};

// phash then dhash of `image`, both of hash size 8.
DualHash compute_hash(const image::Image& image);

// The DCT hash of `hash_size` x `hash_size` bits.
HashValue phash(const image::Image& image, int hash_size = 8, int highfreq_factor = 4);

// The difference hash of `hash_size` x `hash_size` bits.
HashValue dhash(const image::Image& image, int hash_size = 8);

// The smaller of the phash and dhash Hamming distances (0 to 64).
int hash_distance(const DualHash& h1, const DualHash& h2);

// (64 - d) / 64 * 100, at least 0.0, rounded to one decimal half to even.
double to_confidence(int distance);

}  // namespace veltrano::fingerprint
