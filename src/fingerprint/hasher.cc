/*
 * Turns an image into two bit strings that stay close for similar pictures, and measures how far
 * apart two such strings are. Colour input is made grey once, shrunk, and then reduced to bits by
 * comparing low DCT frequencies with their median, or neighbouring pixels with each other.
 * Distances count differing bits, so both values need the same size and bit order. The only shared
 * state is a small mutex-guarded list of DCT matrices, which callers hold through shared pointers.
 */
#include "fingerprint/hasher.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <utility>

#include "fingerprint/dct_matrix.h"
#include "image/grey.h"
#include "image/resample.h"
#include "util/number_text.h"

namespace veltrano::fingerprint {

HashValue::HashValue(std::vector<bool> bits) : bits_(std::move(bits)) {}

std::string HashValue::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  // The bits form one binary number, bit 0 the most significant; a size that
  // is not a multiple of 4 gets leading zero bits in its first digit.
  const std::size_t n = bits_.size();
  const std::size_t digits = (n + 3) / 4;
  // With 5 bits 10110 there are 2 digits and 3 pad bits, so the digits are 0001 and 0110 and the
  // text is "16".
  const std::size_t pad = digits * 4 - n;
  std::string text(digits, '0');
  for (std::size_t d = 0; d < digits; ++d) {
    int nibble = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      const std::size_t pos = d * 4 + b;
      nibble <<= 1;
      if (pos >= pad && bits_[pos - pad]) nibble |= 1;
    }
    text[d] = kDigits[nibble];
  }
  return text;
}

HashValue HashValue::from_hex(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("hash text is empty");
  std::vector<bool> bits;
  bits.reserve(text.size() * 4);
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      throw std::invalid_argument("hash text is not hexadecimal: " + text);
    }
    // The high bit of each digit goes first, matching to_hex. The size is always four times the
    // digit count, so a caller that needs 64 bits must check for that itself.
    for (int b = 3; b >= 0; --b) bits.push_back(((v >> b) & 1) != 0);
  }
  return HashValue(std::move(bits));
}

int hamming(const HashValue& a, const HashValue& b) {
  // The loop below indexes both values by a's size and bit() does no range check, so unequal sizes
  // must be stopped here.
  if (a.size() != b.size()) {
    throw std::invalid_argument("hash values of different sizes cannot be compared");
  }
  int count = 0;
  for (std::size_t i = 0; i < a.size(); ++i) count += a.bit(i) != b.bit(i) ? 1 : 0;
  return count;
}

namespace detail {

std::shared_ptr<const DctMatrix> dct_matrix(int n) {
  static std::mutex mutex;
  // Most recently used size first; at most DCT_CACHE_SIZES entries.
  static std::list<std::pair<int, std::shared_ptr<const DctMatrix>>> cache;
  {
    std::lock_guard lock(mutex);
    for (auto it = cache.begin(); it != cache.end(); ++it) {
      if (it->first == n) {
        // Splicing relinks the node at the front without copying it, which keeps the list in order
        // of last use.
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
    }
  }
  // Sizes below 1 never enter the cache, so checking after the lookup misses none. The matrix is
  // then built without the lock, so that other threads can still fetch theirs.
  if (n < 1) throw std::invalid_argument("DCT size must be at least 1");
  auto matrix = std::make_shared<DctMatrix>();
  matrix->n = n;
  matrix->m.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) {
    for (int i = 0; i < n; ++i) {
      // pi * k, times (2i + 1), divided by 2n, cosine, times 2.0: in this order.
      const double angle = ((std::numbers::pi * k) * (2 * i + 1)) / (2 * n);
      // Row k is a frequency and column i a sample position. Row 0 is 2.0 throughout; for n = 2,
      // row 1 is about 1.414, -1.414.
      matrix->m[static_cast<std::size_t>(k) * n + i] = 2.0 * std::cos(angle);
    }
  }
  std::lock_guard lock(mutex);
  for (auto it = cache.begin(); it != cache.end(); ++it) {
    if (it->first == n) {  // another thread built it meanwhile: keep one copy
      cache.splice(cache.begin(), cache, it);
      return cache.front().second;
    }
  }
  cache.emplace_front(n, std::move(matrix));
  while (cache.size() > DCT_CACHE_SIZES) cache.pop_back();
  return cache.front().second;
}

}  // namespace detail

namespace {

// The image as 8-bit grey (the same image when it already is grey).
image::ImagePtr grey_of(const image::Image& img) {
  // Null tells the caller to go on using its own image, which saves a copy.
  if (img.is_grey()) return nullptr;
  return image::make_image(image::grey_from_rgb(img.mat()));
}

HashValue phash_of_grey(const image::Image& grey, int hash_size, int highfreq_factor) {
  if (hash_size < 1 || highfreq_factor < 1) throw std::invalid_argument("hash size must be positive");
  const int n = hash_size * highfreq_factor;
  const image::ImagePtr small = image::resize(grey, n, n, image::Filter::Lanczos);
  const cv::Mat& px = small->mat();
  // This handle keeps the matrix alive for the reference below, even if another thread's request
  // pushes the size out of the cache.
  const auto matrix = detail::dct_matrix(n);
  const std::vector<double>& m = matrix->m;
  const auto at = [n](int r, int c) { return static_cast<std::size_t>(r) * n + c; };

  // A = M * P, then D = A * M^T; sums run in ascending index order.
  std::vector<double> a(static_cast<std::size_t>(n) * n);
  for (int u = 0; u < n; ++u) {
    for (int x = 0; x < n; ++x) {
      double sum = 0.0;
      for (int y = 0; y < n; ++y) sum += m[at(u, y)] * static_cast<double>(px.at<std::uint8_t>(y, x));
      a[at(u, x)] = sum;
    }
  }
  std::vector<double> low;
  low.reserve(static_cast<std::size_t>(hash_size) * hash_size);
  for (int u = 0; u < hash_size; ++u) {
    for (int v = 0; v < hash_size; ++v) {
      double sum = 0.0;
      // Only the lowest hash_size frequencies in each direction are kept, 8 x 8 out of 32 x 32 by
      // default. Changing the order of these additions can alter the rounding and flip a bit close
      // to the median.
      for (int x = 0; x < n; ++x) sum += a[at(u, x)] * m[at(v, x)];
      low.push_back(sum);
    }
  }

  // A copy is sorted because the position in low decides the bit index.
  std::vector<double> sorted = low;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t count = sorted.size();
  // For 64 values this is the mean of sorted[31] and sorted[32].
  const double median = count % 2 == 1 ? sorted[count / 2]
                                       : (sorted[count / 2 - 1] + sorted[count / 2]) / 2.0;
  std::vector<bool> bits(count);
  // A value equal to the median gives 0, so an all-black image, whose sums are all zero, has no
  // bit set.
  for (std::size_t i = 0; i < count; ++i) bits[i] = low[i] > median;
  return HashValue(std::move(bits));
}

HashValue dhash_of_grey(const image::Image& grey, int hash_size) {
  if (hash_size < 1) throw std::invalid_argument("hash size must be positive");
  // One extra column gives each row hash_size neighbouring pairs: 9 pixels make 8 bits.
  const image::ImagePtr small = image::resize(grey, hash_size + 1, hash_size, image::Filter::Lanczos);
  const cv::Mat& px = small->mat();
  std::vector<bool> bits;
  bits.reserve(static_cast<std::size_t>(hash_size) * hash_size);
  for (int r = 0; r < hash_size; ++r) {
    for (int c = 0; c < hash_size; ++c) {
      bits.push_back(px.at<std::uint8_t>(r, c + 1) > px.at<std::uint8_t>(r, c));
    }
  }
  return HashValue(std::move(bits));
}

}  // namespace

DualHash compute_hash(const image::Image& image) {
  // Converted once for both hashes; the handle must outlive the reference taken from it.
  const image::ImagePtr converted = grey_of(image);
  const image::Image& grey = converted ? *converted : image;
  return DualHash{phash_of_grey(grey, 8, 4), dhash_of_grey(grey, 8)};
}

HashValue phash(const image::Image& image, int hash_size, int highfreq_factor) {
  const image::ImagePtr converted = grey_of(image);
  return phash_of_grey(converted ? *converted : image, hash_size, highfreq_factor);
}

HashValue dhash(const image::Image& image, int hash_size) {
  const image::ImagePtr converted = grey_of(image);
  return dhash_of_grey(converted ? *converted : image, hash_size);
}

int hash_distance(const DualHash& h1, const DualHash& h2) {
  const int p = hamming(h1.phash, h2.phash);
  const int d = hamming(h1.dhash, h2.dhash);
  // One close hash is enough: distances 20 and 6 give 6. Both are computed first, so a size
  // mismatch in either throws.
  return std::min(p, d);
}

double to_confidence(int distance) {
  // The subtraction in doubles is exact for every int and cannot overflow.
  double x = (64.0 - static_cast<double>(distance)) / 64.0 * 100.0;
  // Distances above 64 would go negative and are held at 0. Distance 10 gives 54 / 64 * 100 =
  // 84.375, returned as 84.4.
  if (x < 0.0) x = 0.0;
  return util::round_to(x, 1);
}

}  // namespace veltrano::fingerprint
