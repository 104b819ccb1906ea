// The whole-video scan: chunking and merging rules, the frame-chunk worker on
// frame files, taking a frame again, the serial and threaded scans on a real
// video (same scores and times), the frame cache's part, the segment worker
// and the duration probe.
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "media/tool_run.h"
#include "precise/constants.h"
#include "precise/engine_setup.h"
#include "precise/frame_cache.h"
#include "precise/frame_streams.h"
#include "precise/template_cache.h"
#include "precise/video_scan.h"
#include "scan_test_support.h"
#include "testing/testing.h"
#include "util/processors.h"

namespace veltrano::precise::detail {
namespace {

namespace fs = std::filesystem;
using scantest::grey_rgb;
using scantest::item_of;

// The chunk size is the item count divided by the workers, rounded up, so the later chunks run
// short or empty: 5 items on 4 workers give size 2, hence 2, 2, 1, 0. There are as many chunks as
// workers even when there are no items.
TEST(ChunkFrameItems, ExactlyOneChunkPerWorker) {
  struct Case {
    int n_items, n_workers;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {{5, 4, {2, 2, 1, 0}},
                        {2, 4, {1, 1, 0, 0}},
                        {0, 3, {0, 0, 0}},
                        {10, 3, {4, 4, 2}},
                        {8, 8, {1, 1, 1, 1, 1, 1, 1, 1}}};
  for (const Case& c : cases) {
    std::vector<FrameItem> items;
    for (int i = 0; i < c.n_items; ++i) items.push_back(FrameItem{double(i), "f"});
    const auto chunks = chunk_frame_items(items, c.n_workers);
    std::vector<std::size_t> sizes;
    // Each item's time equals its index, and this counter runs on across the chunks, so a lost,
    // repeated or reordered item shows as a mismatch.
    double next = 0.0;
    for (const auto& ch : chunks) {
      sizes.push_back(ch.size());
      for (const FrameItem& it : ch) EXPECT_EQ(it.ts, next++);  // contiguous, in time order
    }
    EXPECT_EQ(sizes, c.sizes) << c.n_items << " items on " << c.n_workers;
  }
}

// Zero and negative requests both mean the default. The cap of four belongs to the default alone:
// an explicit 8 stays 8. The scan's threads have a separate limit, taken from the usable
// processors and MAX_SCAN_THREADS.
TEST(WorkerCount, DefaultIsProcessorsCappedAtFour) {
  // hardware_concurrency() may return 0 when the count is unknown, so the expected value is held
  // to at least one.
  const int cpus = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  EXPECT_EQ(default_worker_count(), std::min(cpus, 4));
  EXPECT_EQ(resolve_worker_count(0), default_worker_count());
  EXPECT_EQ(resolve_worker_count(-2), default_worker_count());
  EXPECT_EQ(resolve_worker_count(8), 8);
  EXPECT_EQ(scan_thread_count(), std::min(util::usable_processors(), MAX_SCAN_THREADS));
}

// Builds the result of one chunk for a single source, so that the merge can be tested on
// hand-written scores without any frames.
ChunkResult chunk(const fs::path& p, SiftTs sift, BucketTable buckets) {
  ChunkResult r;
  r.sift_best[p] = sift;
  r.bkt_best[p] = std::move(buckets);
  r.ncc_overall[p] = ScoreTs{0.99, 1.0};  // not used by the merge
  return r;
}

TEST(MergeChunks, HigherWinsAndTiesKeepTheEarlierChunk) {
  const SourceItem src = item_of("a.png", cv::Mat(10, 10, CV_8UC1));
  const std::vector<ChunkResult> chunks = {
      chunk("a.png", {30, 12.0}, {{0, {0.5, 3.0}}, {1, {0.8, 15.0}}}),
      chunk("a.png", {30, 20.0}, {{1, {0.8, 16.0}}, {2, {0.6, 17.0}}}),
      chunk("a.png", {0, 0.0}, {{2, {0.65, 23.0}}, {3, {0.7, 24.0}}}),
  };
  const MergedScan m = merge_chunk_results(chunks, {src});
  EXPECT_EQ(m.sift.at("a.png").inliers, 30);
  EXPECT_EQ(m.sift.at("a.png").ts, 12.0);
  const BucketTable& b = m.buckets.at("a.png");
  ASSERT_EQ(b.size(), 4u);
  // The merged table is in ascending bucket order, although buckets 1 and 2 were each reported by
  // two chunks.
  const std::vector<std::pair<int, double>> expected = {{0, 3.0}, {1, 15.0}, {2, 23.0}, {3, 24.0}};
  for (std::size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].first, expected[i].first);
    EXPECT_EQ(b[i].second.ts, expected[i].second);
  }
  EXPECT_EQ(b[2].second.score, 0.65);
}

TEST(FinishMergedScan, FramesAreTakenAgainOnlyWhereReported) {
  const fs::path a = "a.png", b = "b.png", c = "c.png";
  const cv::Mat px(10, 10, CV_8UC1);
  const std::vector<SourceItem> list = {item_of(a, px), item_of(b, px), item_of(c, px)};
  MergedScan m;
  m.sift[a] = {11, 4.0};
  m.sift[b] = {12, 9.0};
  m.sift[c] = {0, 0.0};
  // Candidates come out by falling score, the earlier time first on a tie, and only three are
  // kept: 0.7 at 9.0, 0.7 at 17.0, then 0.6 at 25.0. The 0.5 at 1.0 drops out.
  m.buckets[a] = {{0, {0.5, 1.0}}, {1, {0.7, 9.0}}, {2, {0.7, 17.0}}, {3, {0.6, 25.0}}};
  m.buckets[b] = {};
  m.buckets[c] = {{5, {0.3, 41.0}}};
  const std::map<fs::path, int> n_kp = {{a, 25}, {b, 30}, {c, 0}};
  std::vector<double> grabbed;
  const WholeVideoScan r = finish_merged_scan(m, list, n_kp, [&](double ts) -> image::ImagePtr {
    grabbed.push_back(ts);
    if (ts == 41.0) return nullptr;  // a frame that cannot be taken again
    // The pixel value is the requested time, so a frame found in the result tells which grab it
    // came from.
    return grey_rgb(cv::Mat(4, 4, CV_8UC1, cv::Scalar(ts)));
  });
  // The first 9.0 is the best candidate of a, whose 11 inliers earn no SIFT frame; the second is
  // the SIFT frame of b, which has no candidates; 41.0 is the candidate of c. Equal times of
  // different images are asked for separately.
  EXPECT_EQ(grabbed, (std::vector<double>{9.0, 9.0, 41.0}));
  EXPECT_EQ(r.sift_best.at(a).frame, nullptr);  // 11 inliers: no frame
  ASSERT_NE(r.sift_best.at(b).frame, nullptr);  // 12 inliers: taken again at 9.0
  EXPECT_EQ(r.sift_best.at(b).frame->mat().at<unsigned char>(0, 0), 9);
  const auto& ca = r.ncc_cands.at(a);
  ASSERT_EQ(ca.size(), 3u);
  EXPECT_EQ(ca[0].ts, 9.0);
  ASSERT_NE(ca[0].frame, nullptr);
  EXPECT_EQ(ca[1].ts, 17.0);
  // Only the best candidate gets a frame; the others keep just score and time.
  EXPECT_EQ(ca[1].frame, nullptr);
  EXPECT_EQ(ca[2].score, 0.6);
  EXPECT_TRUE(r.ncc_cands.at(b).empty());
  // A grab that yields nothing leaves the candidate in the list with a null frame, so readers of
  // the result must check the pointer.
  ASSERT_EQ(r.ncc_cands.at(c).size(), 1u);
  EXPECT_EQ(r.ncc_cands.at(c)[0].frame, nullptr);
  EXPECT_EQ(r.src_n_kp.at(b), 30);
}

// Frame files showing a picture (and a noisy copy) among other shapes, 640
// pixels wide.
class ChunkWorker : public ::testing::Test {
 protected:
  // Writes four frames: plain background at 0 s, a noisy picture at 7 s, and the same clean
  // picture at 8 s and 9 s. The first two fall in bucket 0 and the last two in bucket 1, so each
  // bucket has a contest: a better score in one, a tie in the other.
  void SetUp() override {
    picture_ = scantest::to_grey_mat(scantest::shapes_picture(300, 220, 21));
    const cv::Mat bg = scantest::to_grey_mat(scantest::shapes_picture(640, 360, 22));
    // The picture is pasted at the size template_side gives for scale 1.0 on a 640-pixel-wide
    // frame, so that one of the scanned scales can line up with it.
    const int sw = template_side(300, 640.0 / NATIVE_VIDEO_W, 1.0);
    const int sh = template_side(220, 640.0 / NATIVE_VIDEO_W, 1.0);
    cv::Mat shown;
    cv::resize(picture_, shown, cv::Size(sw, sh), 0, 0, cv::INTER_AREA);
    // Copying a cv::Mat shares its pixels, so without clone() the paste would also change the
    // background frame.
    cv::Mat exact = bg.clone();
    shown.copyTo(exact(cv::Rect(200, 100, sw, sh)));
    cv::Mat noisy = exact.clone();
    cv::Mat noise(noisy.size(), CV_8UC1);
    // The uniform range excludes its upper end, so the noise adds 0 to 59 to each pixel, and sums
    // above 255 saturate. The fixed seed keeps the frame the same in every run.
    cv::RNG(1).fill(noise, cv::RNG::UNIFORM, 0, 60);
    noisy += noise;
    const std::vector<std::pair<double, cv::Mat>> frames = {
        {0.0, bg}, {7.0, noisy}, {8.0, exact}, {9.0, exact}};
    for (const auto& [ts, m] : frames) {
      const fs::path f = scratch_ / ("f" + std::to_string(int(ts)) + ".png");
      scantest::write_png(f, m);
      items_.push_back(FrameItem{ts, f});
    }
    list_ = {item_of("pic.png", picture_)};
  }

  // Describes every source afresh and runs the worker on the given frames in the calling thread.
  // With sets null no frame is filtered out; otherwise each source is compared only at the times
  // listed for it. The local maps outlive the call, so the arguments may refer to them.
  ChunkResult run(std::span<const FrameItem> chunk,
                  const std::map<fs::path, std::set<double>>* sets = nullptr) {
    std::map<fs::path, SiftDescription> sift;
    std::map<fs::path, image::ImagePtr> pils;
    for (const SourceItem& s : list_) {
      sift[s.path] = sift_describe(s.gray);
      pils[s.path] = image::make_image(s.gray);
    }
    return frames_scan_worker(FramesScanArgs{chunk, list_, sift, pils, COARSE_SCALES, sets});
  }

  scantest::ScratchHome scratch_;
  cv::Mat picture_;
  std::vector<FrameItem> items_;
  std::vector<SourceItem> list_;
};

TEST_F(ChunkWorker, BucketsOverallAndSift) {
  const ChunkResult r = run(items_);
  const BucketTable& b = r.bkt_best.at("pic.png");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].first, 0);
  EXPECT_EQ(b[0].second.ts, 7.0);  // the noisy copy beats the background in bucket 0
  EXPECT_EQ(b[1].first, 1);
  EXPECT_EQ(b[1].second.ts, 8.0);  // the identical frame at 9 s does not replace it
  EXPECT_EQ(r.ncc_overall.at("pic.png").ts, 8.0);
  // The overall best spans the buckets: the clean copy at 8 s must outscore the noisy one that won
  // bucket 0.
  EXPECT_GT(r.ncc_overall.at("pic.png").score, b[0].second.score);
  EXPECT_GE(r.sift_best.at("pic.png").inliers, SIFT_MATCH_KP);
}

TEST_F(ChunkWorker, EmptyChunkAndCandidateFilter) {
  // A chunk without frames still has an entry for each source, with zero scores and an empty
  // table, so at() does not throw here and a merge can treat it like any other chunk.
  const ChunkResult empty = run(std::span<const FrameItem>());
  EXPECT_EQ(empty.sift_best.at("pic.png").inliers, 0);
  EXPECT_TRUE(empty.bkt_best.at("pic.png").empty());
  EXPECT_EQ(empty.ncc_overall.at("pic.png").score, 0.0);

  // With 8 s left out, the identical frame at 9 s takes bucket 1, which shows that its earlier
  // loss was only to the tie rule.
  const std::map<fs::path, std::set<double>> sets = {{"pic.png", {0.0, 9.0}}};
  const ChunkResult filtered = run(items_, &sets);
  const BucketTable& b = filtered.bkt_best.at("pic.png");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].second.ts, 9.0);
  // The frame at 0 s lacks the picture, so if SIFT matched at all, the match must come from 9 s,
  // the only other time allowed.
  if (filtered.sift_best.at("pic.png").inliers > 0) {
    EXPECT_EQ(filtered.sift_best.at("pic.png").ts, 9.0);
  }

  // Once a filter is given it must name every source. A source absent from it is an error, not a
  // source with no frames or with all of them.
  const std::map<fs::path, std::set<double>> missing = {{"other.png", {0.0}}};
  EXPECT_THROW(run(items_, &missing), std::out_of_range);
}

// Frames where the picture's own template scores 1.0 (in place of the
// fixture's frames): chunk 0 (0, 1, 9 s)
// reaches 0.99 at 1 s, chunk 1 (10, 12, 17 s) at 12 s, chunk 2 is 30 s alone.
class ThreadedChunks : public ChunkWorker {
 protected:
  // The base set-up runs first because it supplies picture_ and the first entry of list_. Its own
  // frames in items_ are not used by the tests on this fixture.
  void SetUp() override {
    ChunkWorker::SetUp();
    // Small frames keep the many scans of these tests quick.
    const cv::Mat bg = scantest::to_grey_mat(scantest::shapes_picture(320, 180, 23));
    cv::Mat tmpl;
    const int sw = template_side(300, 320.0 / NATIVE_VIDEO_W, 1.0);
    const int sh = template_side(220, 320.0 / NATIVE_VIDEO_W, 1.0);
    // Pasting the template itself, not a separately resized picture, is what allows the perfect
    // score. The conversion to 8 bits matters for the paste: copyTo reallocates a destination of
    // another type, and the pixels would then never reach the frame.
    template_(image::make_image(picture_), sw, sh).convertTo(tmpl, CV_8U);
    cv::Mat exact = bg.clone();
    tmpl.copyTo(exact(cv::Rect(40, 30, sw, sh)));
    const std::vector<std::pair<double, const cv::Mat*>> frames = {
        {0.0, &bg}, {1.0, &exact}, {9.0, &exact}, {10.0, &bg}, {12.0, &exact}, {17.0, &bg}, {30.0, &exact}};
    for (const auto& [ts, m] : frames) {
      const fs::path f = scratch_ / ("t" + std::to_string(int(ts)) + ".png");
      scantest::write_png(f, *m);
      frames_.push_back(FrameItem{ts, f});
    }
    // A second source that is not pasted into any frame, so its scoring does not stop early and
    // errors in it can be told from errors in the picture's.
    list_.push_back(item_of("other.png", scantest::to_grey_mat(scantest::shapes_picture(120, 90, 24))));
    for (const SourceItem& s : list_) {
      sift_[s.path] = sift_describe(s.gray);
      pils_[s.path] = image::make_image(s.gray);
    }
    chunks_ = chunk_frame_items(frames_, 3);  // 3, 3 and 1 frames
  }

  // Runs the threaded scan over the fixture's chunks. An empty correlate leaves the scan to its
  // own scoring; a test passes one to inject failures and delays.
  std::vector<ChunkResult> threaded(int threads, const CorrelateFn& correlate = {}) {
    return scan_chunks(frames_, chunks_, list_, sift_, pils_, COARSE_SCALES, threads, correlate);
  }

  // Every chunk's result equals the worker's on that chunk alone.
  void expect_workers_results(const std::vector<ChunkResult>& threaded) {
    ASSERT_EQ(threaded.size(), chunks_.size());
    // The reference results are computed once and reused, since this helper is called for each
    // thread count. The fixture is new for every test, so they are not carried from one test to
    // the next.
    if (workers_.empty()) {
      for (const auto& chunk : chunks_) workers_.push_back(run(chunk));
    }
    for (std::size_t c = 0; c < chunks_.size(); ++c) {
      const ChunkResult& one = workers_[c];
      for (const SourceItem& s : list_) {
        SCOPED_TRACE("chunk " + std::to_string(c) + " " + s.path.string());
        // Scores are compared for exact equality, without a tolerance: the number of threads may
        // not change even the last bit of a result.
        EXPECT_EQ(threaded[c].sift_best.at(s.path).inliers, one.sift_best.at(s.path).inliers);
        EXPECT_EQ(threaded[c].sift_best.at(s.path).ts, one.sift_best.at(s.path).ts);
        EXPECT_EQ(threaded[c].ncc_overall.at(s.path).score, one.ncc_overall.at(s.path).score);
        EXPECT_EQ(threaded[c].ncc_overall.at(s.path).ts, one.ncc_overall.at(s.path).ts);
        const BucketTable& a = threaded[c].bkt_best.at(s.path);
        const BucketTable& b = one.bkt_best.at(s.path);
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
          EXPECT_EQ(a[i].first, b[i].first);
          EXPECT_EQ(a[i].second.score, b[i].second.score);
          EXPECT_EQ(a[i].second.ts, b[i].second.ts);
        }
      }
    }
  }

  std::vector<FrameItem> frames_;
  // These are views into frames_, so frames_ must not grow or be reassigned after the chunks are
  // cut, or the views would dangle.
  std::vector<std::span<const FrameItem>> chunks_;
  std::map<fs::path, SiftDescription> sift_;
  std::map<fs::path, image::ImagePtr> pils_;
  std::vector<ChunkResult> workers_;
};

TEST_F(ThreadedChunks, AnyThreadCountGivesTheWorkersResults) {
  // One thread gives the serial order, and eight is more than the three chunks and even the seven
  // frames, so some threads may find nothing to do.
  for (const int threads : {1, 2, 3, 8}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::vector<ChunkResult> r = threaded(threads);
    expect_workers_results(r);
    // Chunk 0 stops scoring the picture at 1 s: bucket 1 (9 s) is never entered.
    EXPECT_GE(r[0].ncc_overall.at("pic.png").score, 0.99);
    EXPECT_EQ(r[0].bkt_best.at("pic.png").size(), 1u);
    // Chunk 1 starts afresh: its 12 s frame counts.
    EXPECT_EQ(r[1].ncc_overall.at("pic.png").ts, 12.0);
  }
}

// Threads may score frames that a chunk scanned in order would never reach. An error from such a
// frame must be dropped, and among the errors that count, the one met first in chunk order must be
// raised, whichever thread failed first.
TEST_F(ThreadedChunks, OnlyErrorsTheChunkWouldMeetFailTheScan) {
  // A correlation that fails for some (source, time) pairs; the correlation
  // of the picture at 1 s is slow, so that other threads score the frames
  // after it before its chunk is known to have reached 0.99 there.
  struct Case {
    std::set<std::pair<std::string, double>> failing;
    std::string raised;  // empty: the scan succeeds
  };
  // In the last case the picture's error at 9 s is dropped because chunk 0 stopped at 1 s. Of the
  // two left, 17 s lies in chunk 1 and 30 s in chunk 2, so the one at 17 s is raised although it
  // stands last in the list.
  const std::vector<Case> cases = {
      {{{"pic.png", 9.0}}, ""},                        // after chunk 0's stop at 1 s
      {{{"pic.png", 17.0}}, ""},                       // after chunk 1's stop at 12 s
      {{{"pic.png", 12.0}}, "pic.png 12"},             // chunk 1's own stop frame
      {{{"pic.png", 9.0}, {"other.png", 10.0}}, "other.png 10"},
      {{{"pic.png", 9.0}, {"other.png", 30.0}, {"other.png", 17.0}}, "other.png 17"},
  };
  for (const int threads : {1, 6}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, raised '" + c.raised + "'");
      // This may run on several threads at once, so it only reads the case it captures and keeps
      // no state of its own.
      const CorrelateFn correlate = [&c](const PreparedFrame& pf, const SourceItem& item,
                                         const image::ImagePtr& pil, double ts) {
        const std::string name = item.path.string();
        if (c.failing.contains({name, ts})) {
          throw std::runtime_error(name + " " + std::to_string(static_cast<int>(ts)));
        }
        if (name == "pic.png" && ts == 1.0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Pairs that do not fail get the real score, so the successful cases can be held to the
        // same reference results as an undisturbed scan.
        return frame_ncc(pf, pil, item.width, item.height, COARSE_SCALES);
      };
      if (c.raised.empty()) {
        // It is not enough that nothing is thrown: a dropped error must leave no trace in the
        // scores either.
        expect_workers_results(threaded(threads, correlate));
      } else {
        try {
          threaded(threads, correlate);
          ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
          // The text names the source and the time, so this checks which failure was chosen and
          // not merely that there was one.
          EXPECT_EQ(std::string(e.what()), c.raised);
        }
      }
    }
  }
}

TEST_F(ChunkWorker, UndecodableFrameFailsTheChunk) {
  // Overwrites a frame the set-up wrote. The temporary stream closes at the end of the statement,
  // so the bad content is on disk before the scan opens the file. One unreadable frame among four
  // raises an error instead of being skipped.
  std::ofstream(scratch_ / "f8.png") << "not an image";
  EXPECT_THROW(run(items_), image::ImageError);
}

// A 12-second final video: moving test pattern with a picture shown at the
// scale-1.0 size of 360-pixel-high frames from 3 to 7 seconds; the source is
// the picture under a gamma curve, so no score reaches 0.99.
class RealVideo : public ::testing::Test {
 protected:
  // Runs once for the whole suite because encoding the video is slow. The tests share these files
  // and must leave them unchanged; what they write goes into scratch homes of their own.
  static void SetUpTestSuite() {
    dir_ = new testing::Scratch(false);
    const cv::Mat pic = scantest::shapes_picture(400, 300, 31);
    scantest::write_png(*dir_ / "shown.png", pic);
    // A gamma curve: the correlation stays high but below 0.99.
    cv::Mat lut(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) {
      // The exponent 0.5 brightens the midtones: 64 becomes 255 * sqrt(64 / 255), about 127.75,
      // which is rounded to 128. Black and white stay where they are.
      lut.at<unsigned char>(i) = cv::saturate_cast<unsigned char>(255.0 * std::pow(i / 255.0, 0.5));
    }
    cv::Mat noisy;
    cv::LUT(pic, lut, noisy);
    scantest::write_png(*dir_ / "source.png", noisy);
    scantest::write_png(*dir_ / "unrelated.png", scantest::shapes_picture(300, 200, 32));
    const int sw = template_side(400, 640.0 / NATIVE_VIDEO_W, 1.0);
    const int sh = template_side(300, 640.0 / NATIVE_VIDEO_W, 1.0);
    // The looped still image never ends, so the output needs its own 12-second limit or ffmpeg
    // would run on. The overlay is enabled only between 3 and 7 s, which is why the tests expect
    // the best match in that range.
    testing::run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=12", "-loop", "1", "-i",
                         (*dir_ / "shown.png").string(), "-filter_complex",
                         "[1:v]scale=" + std::to_string(sw) + ":" + std::to_string(sh) +
                             "[p];[0:v][p]overlay=100:80:enable='between(t,3,7)'",
                         "-t", "12", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                         (*dir_ / "final.mp4").string()});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // The order matters: tests take index 0 as the picture shown in the video and index 1 as the one
  // that never appears.
  std::vector<SourceItem> sources() const {
    std::vector<SourceItem> list;
    for (const char* name : {"source.png", "unrelated.png"}) {
      const cv::Mat g = scantest::to_grey_mat(cv::imread((*dir_ / name).string()));
      list.push_back(item_of(*dir_ / name, g));
    }
    return list;
  }
  static fs::path video() { return *dir_ / "final.mp4"; }
  // The key is built from the video, 1 frame per second and height 360, so it finds the entry only
  // for scans run with those same values. The cache folder is looked up on each call, so call this
  // after the test's scratch home is in place.
  static fs::path frame_entry() {
    return CACHE_DIR() / "frames" / video_frame_key(video(), 1.0, 360);
  }

  static testing::Scratch* dir_;
};
testing::Scratch* RealVideo::dir_ = nullptr;

TEST_F(RealVideo, SerialAndThreadedScansAgree) {
  scantest::ScratchHome home;
  const std::vector<SourceItem> list = sources();
  // The serial scan has to come first: once the threaded one has filled the cache, the check that
  // no frames folder exists could not pass.
  const WholeVideoScan serial = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 1);
  EXPECT_FALSE(fs::exists(CACHE_DIR() / "frames"));  // the serial scan keeps no frames
  const WholeVideoScan threaded = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 3);
  EXPECT_TRUE(fs::exists(frame_entry() / "manifest.json"));

  const fs::path src = list[0].path;
  ASSERT_FALSE(serial.ncc_cands.at(src).empty());
  EXPECT_GE(serial.ncc_cands.at(src)[0].score, NCC_THRESHOLD);
  EXPECT_GE(serial.ncc_cands.at(src)[0].ts, 3.0);
  EXPECT_LE(serial.ncc_cands.at(src)[0].ts, 7.0);
  for (const SourceItem& item : list) {
    const fs::path& p = item.path;
    SCOPED_TRACE(p.filename().string());
    // A score of 0.99 ends a source's scoring within its chunk, so the buckets found would then
    // depend on how the video was cut. Below that value, serial and threaded results can be
    // compared one to one.
    for (const NccCandidate& c : serial.ncc_cands.at(p)) ASSERT_LT(c.score, 0.99);
    EXPECT_EQ(serial.src_n_kp.at(p), threaded.src_n_kp.at(p));
    EXPECT_EQ(serial.sift_best.at(p).inliers, threaded.sift_best.at(p).inliers);
    EXPECT_EQ(serial.sift_best.at(p).ts, threaded.sift_best.at(p).ts);
    // A SIFT frame is present exactly when the inliers reach SIFT_MATCH_KP; weaker matches keep
    // only their count and time.
    EXPECT_EQ(threaded.sift_best.at(p).frame != nullptr,
              threaded.sift_best.at(p).inliers >= SIFT_MATCH_KP);
    const auto& a = serial.ncc_cands.at(p);
    const auto& b = threaded.ncc_cands.at(p);
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].score, b[i].score) << i;
      EXPECT_EQ(a[i].ts, b[i].ts) << i;
      EXPECT_EQ(a[i].frame != nullptr, i == 0);
      EXPECT_EQ(b[i].frame != nullptr, i == 0);
    }
  }
  EXPECT_GE(serial.sift_best.at(src).inliers, SIFT_MATCH_KP);
  // The expectation on the frame above does not end the test when it fails, so this guard avoids
  // dereferencing a null pointer.
  if (threaded.ncc_cands.at(src)[0].frame) {
    EXPECT_EQ(threaded.ncc_cands.at(src)[0].frame->height(), 360);
  }
}

TEST_F(RealVideo, FrameCacheServesLaterScans) {
  scantest::ScratchHome home;
  const std::vector<SourceItem> list = {sources()[0]};
  const WholeVideoScan first = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2);

  // With ffmpeg failing, a second scan still runs on the cached frames; only
  // the frames taken again are missing.
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg", "exit 1");
  {
    // The block limits how long the stub stays in PATH. The scan that repairs the cache further
    // down needs the real ffmpeg again.
    testing::PathPrepend path(bin);
    const WholeVideoScan again = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2);
    const fs::path src = list[0].path;
    ASSERT_EQ(again.ncc_cands.at(src).size(), first.ncc_cands.at(src).size());
    EXPECT_EQ(again.ncc_cands.at(src)[0].score, first.ncc_cands.at(src)[0].score);
    EXPECT_EQ(again.ncc_cands.at(src)[0].frame, nullptr);
    // A call without a seek would be a pass over the whole video, which the cached frames are
    // meant to spare.
    for (const auto& call : testing::read_stub_calls(bin, "ffmpeg")) {
      EXPECT_EQ(std::find(call.begin(), call.end(), "-ss") != call.end(), true)
          << "only one-second grabs may run";
    }
  }

  // A damaged cached frame fails the scan and drops the entry's manifest, so
  // the next scan takes the frames from the video again.
  std::vector<fs::path> cached;
  for (const auto& e : fs::directory_iterator(frame_entry())) {
    if (e.path().extension() == ".jpg") cached.push_back(e.path());
  }
  ASSERT_FALSE(cached.empty());
  // Directory order is unspecified, so any one of the cached frames may be hit; the scan has to
  // fail whichever it is.
  std::ofstream(cached.front(), std::ios::trunc) << "damaged";
  EXPECT_THROW(parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2), image::ImageError);
  EXPECT_FALSE(fs::exists(frame_entry() / "manifest.json"));
  const WholeVideoScan healed = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2);
  EXPECT_EQ(healed.ncc_cands.at(list[0].path)[0].score, first.ncc_cands.at(list[0].path)[0].score);
}

// A loop of links at the entry's manifest or at the entry folder itself is a
// miss: the frames are taken from the video and the scan gives its results.
TEST_F(RealVideo, LoopOfLinksInTheFrameCacheIsAMiss) {
  scantest::ScratchHome home;
  const std::vector<SourceItem> list = {sources()[0]};
  // The second round starts by deleting the entry the first one saved. remove_all removes a link
  // itself and does not follow it, so it can also clear a looping path.
  for (const bool whole_entry : {false, true}) {
    SCOPED_TRACE(whole_entry);
    fs::remove_all(frame_entry());
    const fs::path looped = whole_entry ? frame_entry() : frame_entry() / "manifest.json";
    fs::create_directories(looped.parent_path());
    // The link's target is its own file name, resolved in its own folder, so it points at itself
    // and opening it fails with a loop error instead of a plain not-found.
    fs::create_symlink(looped.filename(), looped);
    const WholeVideoScan r = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2);
    const fs::path src = list[0].path;
    ASSERT_FALSE(r.ncc_cands.at(src).empty());
    EXPECT_GE(r.ncc_cands.at(src)[0].score, NCC_THRESHOLD);
    EXPECT_GE(r.ncc_cands.at(src)[0].ts, 3.0);
    EXPECT_LE(r.ncc_cands.at(src)[0].ts, 7.0);
    // A looping manifest is replaced by the save; a looping folder stays a miss.
    EXPECT_EQ(load_frame_cache(video_frame_key(video(), 1.0, 360)).has_value(), !whole_entry);
  }
  fs::remove(frame_entry());
}

TEST_F(RealVideo, EmptyCachedFrameListRunsNoFfmpeg) {
  scantest::ScratchHome home;
  fs::create_directories(frame_entry());
  // An empty list is a valid entry for a video without frames: a hit, not a miss. The failing stub
  // proves it, because any attempt to extract frames would be recorded.
  std::ofstream(frame_entry() / "manifest.json") << "[]";
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg", "exit 1");
  testing::PathPrepend path(bin);
  const std::vector<SourceItem> list = sources();
  const WholeVideoScan r = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 4);
  EXPECT_TRUE(testing::read_stub_calls(bin, "ffmpeg").empty());
  for (const SourceItem& item : list) {
    EXPECT_EQ(r.sift_best.at(item.path).inliers, 0);
    EXPECT_TRUE(r.ncc_cands.at(item.path).empty());
    // The sources are described even when there is nothing to compare them with, so their keypoint
    // counts are still filled in.
    EXPECT_GT(r.src_n_kp.at(item.path), 0);
  }
}

TEST_F(RealVideo, FailingFfmpegFailsTheScan) {
  scantest::ScratchHome home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg", "exit 3");
  testing::PathPrepend path(bin);
  // A failed pass over the video is an error with two workers and with one. It must not pass for a
  // video in which nothing was found.
  EXPECT_THROW(parallel_merged_scan(sources(), video(), COARSE_SCALES, 1.0, 360, 2),
               FrameStreamError);
  EXPECT_THROW(parallel_merged_scan(sources(), video(), COARSE_SCALES, 1.0, 360, 1),
               FrameStreamError);
  // A missing video is reported as a file error and not as a failed ffmpeg, even though the stub
  // would fail as well.
  EXPECT_THROW(parallel_merged_scan(sources(), home / "missing.mp4", COARSE_SCALES, 1.0, 360, 2),
               fs::filesystem_error);
}

TEST_F(RealVideo, FrameTakenAgainIsTheNearest) {
  scantest::ScratchHome home;
  const auto grab = [](double ts) { return extract_frame_at(video(), ts, 360); };
  // A grab covers one second from half a second before the requested time, at two frames per
  // second, with the start held at 0 or later. For 0.2 the choices are 0.0 and 0.5, and 0.0 is
  // nearer; for 4.0 the window starts at 3.5.
  const image::ImagePtr at0 = grab(0.0), at02 = grab(0.2), at025 = grab(0.25), at4 = grab(4.0);
  ASSERT_TRUE(at0 && at02 && at025 && at4);
  EXPECT_EQ(at4->height(), 360);
  const auto same = [](const image::ImagePtr& x, const image::ImagePtr& y) {
    // A largest difference of zero means that every pixel is equal.
    return cv::norm(x->mat(), y->mat(), cv::NORM_INF) == 0.0;
  };
  EXPECT_TRUE(same(at0, at02));
  EXPECT_TRUE(same(at0, at025));  // 0.0 and 0.5 are equally near: the earlier
  EXPECT_FALSE(same(at0, at4));
  // Here a missing video gives a null frame, while a scan of one throws.
  EXPECT_EQ(extract_frame_at(home / "missing.mp4", 1.0, 360), nullptr);
}

// A frame taken again whose ffmpeg was stopped (a signal, or its status after
// one) is an error, not a missing frame; any other failure still gives none.
TEST_F(RealVideo, FrameTakenAgainFailsWhenItsFfmpegWasStopped) {
  scantest::ScratchHome home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::PathPrepend path(bin);
  struct Case {
    const char* ending;
    bool error;
    int status;
    int sig;
  };
  // In the shell, $$ is the stub's own process id, so the first two endings die by a signal and
  // report status -1. The next two exit normally and report no signal, yet also count as stopped.
  // Status and signal are not looked at in the last case, where no error is expected.
  const Case cases[] = {{"kill -KILL $$", true, -1, SIGKILL},
                        {"kill -HUP $$", true, -1, SIGHUP},
                        {"exit 255", true, 255, 0},
                        {"exit 123", true, 123, 0},
                        {"exit 1", false, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    testing::write_stub_tool(bin, "ffmpeg", c.ending);
    if (!c.error) {
      EXPECT_EQ(extract_frame_at(video(), 4.0, 360), nullptr);
      continue;
    }
    try {
      extract_frame_at(video(), 4.0, 360);
      ADD_FAILURE() << "no error";
    } catch (const FrameStreamError& e) {
      EXPECT_TRUE(e.stopped());
      EXPECT_EQ(e.exit_status(), c.status);
      EXPECT_EQ(e.term_signal(), c.sig);
    }
  }
}

// A frame taken again whose ffmpeg cannot be started is an error as well, not
// a missing frame: so is a threaded scan on cached frames that needs one.
TEST_F(RealVideo, FrameTakenAgainFailsWhenItsFfmpegCannotBeStarted) {
  scantest::ScratchHome home;
  const std::vector<SourceItem> list = {sources()[0]};
  // This scan fills the frame cache with the real ffmpeg and shows that the image needs a frame
  // taken again. Without that, the scan at the end would have no reason to start ffmpeg.
  const WholeVideoScan first = parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2);
  ASSERT_FALSE(first.ncc_cands.at(list[0].path).empty());
  ASSERT_TRUE(first.ncc_cands.at(list[0].path)[0].frame);
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  // PATH is replaced, not extended, by an empty folder, so no ffmpeg can be found at all. That is
  // another failure than a tool which starts and then exits with an error.
  testing::ScopedEnv path("PATH", bin.string());
  try {
    extract_frame_at(video(), 4.0, 360);
    ADD_FAILURE() << "no error";
  } catch (const media::ToolNotStarted& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_THROW(parallel_merged_scan(list, video(), COARSE_SCALES, 1.0, 360, 2), media::ToolNotStarted);
}

// The frames are taken again on threads of their own: a stopped grab's error
// reaches the caller once every grab has ended, instead of ending the program.
TEST_F(RealVideo, AStoppedFrameTakenAgainFailsTheThreadedScan) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  scantest::ScratchHome home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  // The whole-video pass runs; every one-second grab (it seeks first) is killed.
  testing::write_stub_tool(bin, "ffmpeg",
                           "if [ \"$1\" = -ss ]; then kill -KILL $$; fi\nexec /usr/bin/ffmpeg \"$@\"");
  testing::PathPrepend path(bin);
  try {
    parallel_merged_scan(sources(), video(), COARSE_SCALES, 1.0, 360, 4);
    ADD_FAILURE() << "no error";
  } catch (const FrameStreamError& e) {
    EXPECT_EQ(e.term_signal(), SIGKILL);
    ASSERT_FALSE(e.argv().empty());
    EXPECT_EQ(e.argv()[1], "-ss");
  }
  // By the time the error arrives, the other grabs must have ended too, with no ffmpeg child left
  // behind.
  EXPECT_FALSE(testing::ffmpeg_child_running(::getpid()));
}

// When every frame taken again is stopped, the error raised is that of the
// first frame in the order the serial algorithm takes them: per image in list
// order, its SIFT frame, then its first candidate's frame. Here the unrelated
// image, listed first, has only a candidate, and the shown one a SIFT frame.
TEST_F(RealVideo, StoppedFramesTakenAgainFailInTheSerialOrder) {
  if (!fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "no /usr/bin/ffmpeg";
  scantest::ScratchHome home;
  const std::vector<SourceItem> list = {sources()[1], sources()[0]};
  // This gives the scores and times without taking frames again, so the test can work out which
  // grabs to expect before the stub starts killing them.
  const WholeVideoFindings found =
      parallel_merged_findings_on(list, video(), COARSE_SCALES, 1.0, 360, 4, 4);
  ASSERT_TRUE(found.frames_to_take_again);
  const std::vector<double> wanted = frames_to_take_again(found.scan, list);
  ASSERT_GE(wanted.size(), 2u);
  ASSERT_EQ(found.scan.sift_best.at(list[0].path).inliers < SIFT_MATCH_KP, true);
  EXPECT_EQ(wanted[0], found.scan.ncc_cands.at(list[0].path).at(0).ts);
  EXPECT_EQ(wanted[1], found.scan.sift_best.at(list[1].path).ts);

  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  testing::write_stub_tool(bin, "ffmpeg",
                           "if [ \"$1\" = -ss ]; then kill -KILL $$; fi\nexec /usr/bin/ffmpeg \"$@\"");
  testing::PathPrepend path(bin);
  // With one thread the grabs run in order anyway; with four, a later grab may fail first and its
  // error must still give way to that of the first.
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    try {
      parallel_merged_scan_on(list, video(), COARSE_SCALES, 1.0, 360, 4, threads);
      ADD_FAILURE() << "no error";
    } catch (const FrameStreamError& e) {
      // Rebuilds the command of the first expected grab, so the seek position in the error shows
      // which frame failed. The output argument is a placeholder and is skipped in the comparison,
      // as the real path is not known here.
      const std::vector<std::string> first = iter_segment_argv(
          video(), std::max(0.0, wanted[0] - 0.5), 1.0, 2.0, 360, "out");
      ASSERT_EQ(e.argv().size(), first.size());
      for (std::size_t i = 0; i < first.size(); ++i) {
        if (first[i] != "out") {
          EXPECT_EQ(e.argv()[i], first[i]) << i;
        }
      }
    }
  }
}

TEST_F(RealVideo, SegmentWorkerKeysByPathText) {
  scantest::ScratchHome home;
  // The first path is listed twice, yet the results hold two entries, since they are keyed by the
  // path's text.
  SegmentScanArgs args;
  args.src_paths = {(*dir_ / "source.png").string(), (*dir_ / "unrelated.png").string(),
                    (*dir_ / "source.png").string()};
  args.video_path = video().string();
  args.ncc_scales = {COARSE_SCALES.begin(), COARSE_SCALES.end()};
  args.fps = 1.0;
  args.height = 360;
  // Four seconds from 6.0 at one frame per second cover 6, 7, 8 and 9 s. The picture goes away
  // after 7 s, so the best score has to lie at 6 or 7 s, given in the video's time and not counted
  // from the segment's start.
  args.t_start = 6.0;
  args.t_duration = 4.0;
  const SegmentScanResult r = chunk_scan_worker(args);
  ASSERT_EQ(r.bkt_best.size(), 2u);
  const std::string src = args.src_paths[0];
  const BucketTable& b = r.bkt_best.at(src);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.front().first, 0);  // buckets count from the video's start: 6 and 7 s
  EXPECT_EQ(b.back().first, 1);   // 8 and 9 s
  EXPECT_GE(r.ncc_overall.at(src).ts, 6.0);
  EXPECT_LE(r.ncc_overall.at(src).ts, 7.0);
  EXPECT_GT(r.src_n_kp.at(src), SIFT_MIN_KP);
  EXPECT_EQ(r.sift_best.size(), 2u);
}

TEST_F(RealVideo, VideoDuration) {
  // Uses the real ffprobe, so it has to come before the stub folder is put at the front of PATH.
  EXPECT_NEAR(get_video_duration(video()), 12.0, 0.1);
  testing::Scratch s;
  const fs::path bin = s / "bin";
  fs::create_directories(bin);
  testing::PathPrepend path(bin);
  testing::write_stub_tool(bin, "ffprobe", "echo ' N/A '");
  // Output that is not a number is an invalid argument. The odd name also checks that a path
  // starting with a dash gets ./ in front, or ffprobe would read it as an option.
  EXPECT_THROW(get_video_duration("-odd.mp4"), std::invalid_argument);
  const auto calls = testing::read_stub_calls(bin, "ffprobe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"-v", "quiet", "-show_entries", "format=duration",
                                                "-of", "default=noprint_wrappers=1:nokey=1",
                                                "./-odd.mp4"}));
  // A number on the output does not count when the tool exits with an error.
  testing::write_stub_tool(bin, "ffprobe", "echo 3.5; exit 1");
  EXPECT_THROW(get_video_duration("v.mp4"), std::runtime_error);
  // Spaces around the number are accepted, and the fraction is kept exactly: 42.125 has an exact
  // binary form, so plain equality works.
  testing::write_stub_tool(bin, "ffprobe", "echo '  42.125 '");
  EXPECT_EQ(get_video_duration("v.mp4"), 42.125);
}

}  // namespace
}  // namespace veltrano::precise::detail
