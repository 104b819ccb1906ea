// Report thumbnails: an image fitted into a fixed-size grey canvas.
#include <opencv2/core.hpp>

#include "image/resample.h"
#include "report/excel_report.h"

namespace veltrano::report::detail {

// The fitted image is centred and the canvas shows around it: 120x90 in a 160x90 canvas gives left
// 20 and top 0. An odd leftover pixel goes to the right or the bottom.
void save_thumbnail(const image::ImagePtr& image, const std::filesystem::path& path, int width,
                    int height) {
  const image::ImagePtr fitted = image::fit_within(image::to_rgb(image), width, height);
  cv::Mat canvas(height, width, CV_8UC3, cv::Scalar(240, 240, 240));
  const int left = (width - fitted->width()) / 2;
  const int top = (height - fitted->height()) / 2;
  fitted->mat().copyTo(canvas(cv::Rect(left, top, fitted->width(), fitted->height())));
  image::encode_png(image::Image(canvas), path);
}

}  // namespace veltrano::report::detail
