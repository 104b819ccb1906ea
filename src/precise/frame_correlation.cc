#include "precise/frame_correlation.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/float_stats.h"

namespace veltrano::precise::detail {
namespace {

// A window's deviation is compared with MIN_STD through its variance:
// sqrt(v) >= 1.0 exactly when v >= 1.0 for correctly rounded doubles, which
// spares a square root per window. This holds for the value 1.0 only.
static_assert(MIN_STD == 1.0, "the variance comparison below assumes MIN_STD == 1.0");
constexpr double MIN_VAR = 1.0;

// Population mean and standard deviation of a CV_32FC1 matrix in single
// precision, the matrix's own precision (pairwise sums, float square root).
// `scratch` holds a continuous copy when the matrix is a view with gaps.
void mean_std(const cv::Mat& m, cv::Mat& scratch, float& mean, float& sd) {
  const cv::Mat* c = &m;
  if (!m.isContinuous()) {
    m.copyTo(scratch);
    c = &scratch;
  }
  const FloatMeanVar mv =
      float_mean_var(c->ptr<float>(0), static_cast<std::size_t>(c->rows) * static_cast<std::size_t>(c->cols));
  mean = mv.mean;
  sd = std::sqrt(mv.var);
}

// Per-thread scratch memory reused by every query of every FrameCache on
// that thread, so steady-state queries allocate nothing of ours.
struct Scratch {
  cv::Mat templ;            // a continuous copy of a template given as a view with gaps
  std::vector<float> corr;  // matchTemplate's result, rh x rw
  cv::Mat padded;           // FFT path: the normalised template in a frame-sized field
  cv::Mat spectrum;         // FFT path: its spectrum
  cv::Mat product;          // FFT path: conj(T) x frame spectrum
  cv::Mat xcorr;            // FFT path: the circular correlation
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

FrameCache::FrameCache(const cv::Mat& gray_f32) {
  if (gray_f32.dims != 2 || gray_f32.type() != CV_32FC1 || gray_f32.empty()) {
    throw std::invalid_argument("FrameCache needs a non-empty two-dimensional single-channel float frame");
  }
  ih = gray_f32.rows;
  iw = gray_f32.cols;
  img = gray_f32;
  use_fft_ = !HAS_CV2();
  if (use_fft_) {
    cv::Mat img64;
    img.convertTo(img64, CV_64F);
    cv::dft(img64, fft, 0);
  }
  // Cumulative sums down the rows, then along the columns, in double.
  c = cv::Mat::zeros(ih + 1, iw + 1, CV_64F);
  c2 = cv::Mat::zeros(ih + 1, iw + 1, CV_64F);
  std::vector<double> col(static_cast<std::size_t>(iw), 0.0);
  std::vector<double> col2(static_cast<std::size_t>(iw), 0.0);
  for (int y = 0; y < ih; ++y) {
    const float* src = img.ptr<float>(y);
    double* out = c.ptr<double>(y + 1);
    double* out2 = c2.ptr<double>(y + 1);
    double run = 0.0;
    double run2 = 0.0;
    for (int x = 0; x < iw; ++x) {
      const double v = static_cast<double>(src[x]);
      col[x] += v;
      col2[x] += v * v;
      run += col[x];
      run2 += col2[x];
      out[x + 1] = run;
      out2[x + 1] = run2;
    }
  }
}

cv::Mat FrameCache::loc_std(int th, int tw, int rh, int rw) const {
  cv::Mat out(rh, rw, CV_64F);
  const double n = static_cast<double>(th) * static_cast<double>(tw);
  for (int y = 0; y < rh; ++y) {
    const double* a = c.ptr<double>(y);
    const double* b = c.ptr<double>(y + th);
    const double* a2 = c2.ptr<double>(y);
    const double* b2 = c2.ptr<double>(y + th);
    double* o = out.ptr<double>(y);
    for (int x = 0; x < rw; ++x) {
      const double s = b[x + tw] - b[x] - a[x + tw] + a[x];
      const double s2 = b2[x + tw] - b2[x] - a2[x + tw] + a2[x];
      const double mean = s / n;
      o[x] = std::sqrt(std::max(0.0, s2 / n - mean * mean));
    }
  }
  return out;
}

double FrameCache::ncc(const cv::Mat& templ) const {
  const int th = templ.rows;
  const int tw = templ.cols;
  const int rh = ih - th + 1;
  const int rw = iw - tw + 1;
  if (rh <= 0 || rw <= 0) return 0.0;
  if (templ.type() != CV_32FC1) {
    CV_Error(cv::Error::StsUnsupportedFormat, "template must be CV_32FC1 like the frame");
  }
  Scratch& s = scratch();
  float tmean = 0.0f;
  float tsd = 0.0f;
  mean_std(templ, s.templ, tmean, tsd);
  if (tsd < 0.5f) return 0.0;

  const double n = static_cast<double>(th) * static_cast<double>(tw);
  double best = 0.0;

  if (!use_fft_) {
    const std::size_t need = static_cast<std::size_t>(rh) * static_cast<std::size_t>(rw);
    if (s.corr.size() < need) s.corr.resize(need);
    cv::Mat corr(rh, rw, CV_32F, s.corr.data());
    cv::matchTemplate(img, templ, corr, cv::TM_CCOEFF_NORMED);
    if (corr.data != reinterpret_cast<uchar*>(s.corr.data())) {
      CV_Error(cv::Error::StsInternal, "matchTemplate did not write into the scratch buffer");
    }
    float fbest = 0.0f;
    for (int y = 0; y < rh; ++y) {
      const double* a = c.ptr<double>(y);
      const double* b = c.ptr<double>(y + th);
      const double* a2 = c2.ptr<double>(y);
      const double* b2 = c2.ptr<double>(y + th);
      const float* r = corr.ptr<float>(y);
      for (int x = 0; x < rw; ++x) {
        const float v = r[x];
        if (!(v > fbest)) continue;  // masked, smaller or NaN windows cannot raise the maximum
        const double sm = b[x + tw] - b[x] - a[x + tw] + a[x];
        const double sm2 = b2[x + tw] - b2[x] - a2[x + tw] + a2[x];
        const double mean = sm / n;
        if (sm2 / n - mean * mean >= MIN_VAR) fbest = v;
      }
    }
    best = static_cast<double>(fbest);
  } else {
    // t_norm = (t - m) / (sigma * n) in single precision, in the top-left
    // corner of a frame-sized field of zeros.
    const float mf = tmean;
    const float denom = tsd * static_cast<float>(n);
    s.padded.create(ih, iw, CV_64F);
    s.padded.setTo(0.0);
    for (int y = 0; y < th; ++y) {
      const float* t = templ.ptr<float>(y);
      double* p = s.padded.ptr<double>(y);
      for (int x = 0; x < tw; ++x) p[x] = static_cast<double>((t[x] - mf) / denom);
    }
    cv::dft(s.padded, s.spectrum, 0);
    cv::mulSpectrums(fft, s.spectrum, s.product, 0, true);
    cv::dft(s.product, s.xcorr, cv::DFT_INVERSE | cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
    const double maxd = std::numeric_limits<double>::max();
    for (int y = 0; y < rh; ++y) {
      const double* a = c.ptr<double>(y);
      const double* b = c.ptr<double>(y + th);
      const double* a2 = c2.ptr<double>(y);
      const double* b2 = c2.ptr<double>(y + th);
      const double* r = s.xcorr.ptr<double>(y);
      for (int x = 0; x < rw; ++x) {
        const double sm = b[x + tw] - b[x] - a[x + tw] + a[x];
        const double sm2 = b2[x + tw] - b2[x] - a2[x + tw] + a2[x];
        const double mean = sm / n;
        const double sd = std::sqrt(std::max(0.0, sm2 / n - mean * mean));
        if (sd < MIN_STD) continue;
        double v = r[x] / sd;
        if (std::isnan(v)) v = 0.0;
        if (v > maxd) v = maxd;
        if (v > best) best = v;
      }
    }
  }
  return std::clamp(best, 0.0, 1.0);
}

}  // namespace veltrano::precise::detail
