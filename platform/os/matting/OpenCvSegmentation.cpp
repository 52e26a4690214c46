// Segmentation on OpenCV. Without a model file: GrabCut, seeded from a
// spectral-residual saliency map for subjects, or from the HOG people
// detector and a frontal-face cascade for people. With a model file: the
// network's single output channel is the mask; the network is parsed once
// per version of the file, and a file that cannot be used leaves the
// built-in method in charge with a warning on standard error. Nothing is
// downloaded.
#include "platform/os/matting/Segmentation.h"
#include "platform/os/files/Files.h"

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/saliency.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

namespace Platform::os {
namespace {

// Longest side of the picture GrabCut works on; its mask is scaled up by the caller.
constexpr int kWorkingSize = 320;
// Side of the square picture handed to a model.
constexpr int kModelInputSize = 320;
constexpr int kGrabCutIterations = 4;
// Less salient area than this (a share of the picture) counts as no subject.
constexpr double kMinSubjectShare = 0.002;

cv::Mat ToBgr(const uint8_t* rgba, int width, int height) {
    const cv::Mat view(height, width, CV_8UC4, const_cast<uint8_t*>(rgba));
    cv::Mat bgr;
    cv::cvtColor(view, bgr, cv::COLOR_RGBA2BGR);
    return bgr;
}

cv::Mat Shrink(const cv::Mat& bgr) {
    const int longest = std::max(bgr.cols, bgr.rows);
    if (longest <= kWorkingSize) return bgr;
    const double s = double(kWorkingSize) / longest;
    cv::Mat small;
    cv::resize(bgr, small, cv::Size(std::max(1, int(bgr.cols * s)), std::max(1, int(bgr.rows * s))), 0, 0,
               cv::INTER_AREA);
    return small;
}

void Store(const cv::Mat& mask8, SegmentationMask& out) {
    out.width = mask8.cols;
    out.height = mask8.rows;
    out.stride = size_t(mask8.cols);
    out.bytes.resize(size_t(mask8.cols) * size_t(mask8.rows));
    for (int y = 0; y < mask8.rows; ++y) std::copy_n(mask8.ptr<uint8_t>(y), mask8.cols, &out.bytes[size_t(y) * out.stride]);
}

// GrabCut from a seed mask of GC_* labels; false when nothing ends up in front.
bool RunGrabCut(const cv::Mat& bgr, cv::Mat& labels, SegmentationMask& out) {
    // GrabCut models both sides from the seed; it needs samples of each.
    const bool hasFront = cv::countNonZero((labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD)) > 0;
    const bool hasBack = cv::countNonZero((labels == cv::GC_BGD) | (labels == cv::GC_PR_BGD)) > 0;
    if (!hasFront) return false;
    if (hasBack && bgr.cols >= 2 && bgr.rows >= 2) {
        cv::Mat bgdModel, fgdModel;
        cv::grabCut(bgr, labels, cv::Rect(), bgdModel, fgdModel, kGrabCutIterations, cv::GC_INIT_WITH_MASK);
    }
    cv::Mat front = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
    if (cv::countNonZero(front) == 0) return false;
    Store(front, out);
    return true;
}

// Spectral-residual saliency of the lightness and both colour-opponent
// channels, each weighted by how much that channel varies, so that a subject
// set apart by colour alone is found as well as one set apart by brightness,
// and a channel holding only faint noise adds little. Fine texture is blurred
// away first: it is not what a person would call the subject.
cv::Mat SaliencyMap(const cv::Mat& bgr) {
    cv::Mat smooth, lab;
    const double sigma = std::max(1.0, std::max(bgr.cols, bgr.rows) / 64.0);
    cv::GaussianBlur(bgr, smooth, cv::Size(), sigma);
    cv::cvtColor(smooth, lab, cv::COLOR_BGR2Lab);
    std::vector<cv::Mat> channels;
    cv::split(lab, channels);
    cv::Ptr<cv::saliency::StaticSaliencySpectralResidual> saliency =
        cv::saliency::StaticSaliencySpectralResidual::create();
    cv::Mat sum = cv::Mat::zeros(bgr.size(), CV_32F);
    for (const cv::Mat& channel : channels) {
        cv::Scalar mean, deviation;
        cv::meanStdDev(channel, mean, deviation);
        if (deviation[0] < 1.0) continue;
        cv::Mat map;
        if (!saliency->computeSaliency(channel, map) || map.empty()) continue;
        cv::Mat map32;
        map.convertTo(map32, CV_32F);
        cv::resize(map32, map32, bgr.size());
        cv::normalize(map32, map32, 0, 1, cv::NORM_MINMAX);
        sum += map32 * deviation[0];
    }
    return sum;
}

SegmentationResult Subject(const cv::Mat& bgr, SegmentationMask& out) {
    const cv::Mat map = SaliencyMap(bgr);
    double peak = 0;
    cv::minMaxLoc(map, nullptr, &peak);
    if (!(peak > 0)) return SegmentationResult::NothingFound;
    cv::Mat map8;
    map.convertTo(map8, CV_8U, 255.0 / peak);
    double lo = 0, hi = 0;
    cv::minMaxLoc(map8, &lo, &hi);
    if (hi - lo < 8) return SegmentationResult::NothingFound;  // flat: nothing stands out
    cv::Mat salient;
    cv::threshold(map8, salient, 0, 255, cv::THRESH_BINARY | cv::THRESH_OTSU);
    // Close small gaps so the seed covers the object rather than its edges.
    cv::morphologyEx(salient, salient, cv::MORPH_CLOSE,
                     cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(9, 9)));
    if (cv::countNonZero(salient) < kMinSubjectShare * double(salient.total())) return SegmentationResult::NothingFound;
    cv::Mat labels(bgr.size(), CV_8U, cv::Scalar(cv::GC_PR_BGD));
    labels.setTo(cv::GC_PR_FGD, salient);
    return RunGrabCut(bgr, labels, out) ? SegmentationResult::Mask : SegmentationResult::NothingFound;
}

const char* FaceCascadePath() { return MORVANTA_FACE_CASCADE; }

SegmentationResult Person(const cv::Mat& bgr, SegmentationMask& out) {
    const cv::Rect whole(0, 0, bgr.cols, bgr.rows);
    std::vector<cv::Rect> people, faces;
    if (bgr.cols >= 64 && bgr.rows >= 128) {
        cv::HOGDescriptor hog;
        hog.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
        std::vector<double> weights;
        hog.detectMultiScale(bgr, people, weights, 0, cv::Size(8, 8), cv::Size(), 1.05, 2);
    }
    cv::CascadeClassifier cascade;
    if (access(FaceCascadePath(), R_OK) == 0 && cascade.load(FaceCascadePath())) {
        cv::Mat grey;
        cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
        cv::equalizeHist(grey, grey);
        cascade.detectMultiScale(grey, faces, 1.1, 4, 0, cv::Size(20, 20));
    }
    if (people.empty() && faces.empty()) return SegmentationResult::NothingFound;
    cv::Mat labels(bgr.size(), CV_8U, cv::Scalar(cv::GC_BGD));
    for (const cv::Rect& r : people) labels(r & whole).setTo(cv::GC_PR_FGD);
    for (const cv::Rect& f : faces) {
        // Head and shoulders down to the waist, as far as the picture goes.
        const cv::Rect body(f.x - f.width, f.y - f.height / 2, f.width * 3, f.height * 7);
        labels(body & whole).setTo(cv::GC_PR_FGD);
    }
    for (const cv::Rect& f : faces) {
        const cv::Rect core(f.x + f.width / 4, f.y + f.height / 4, f.width / 2, f.height / 2);
        labels(core & whole).setTo(cv::GC_FGD);
    }
    // A person filling the whole picture still needs some background to model.
    if (cv::countNonZero(labels == cv::GC_BGD) == 0) {
        cv::rectangle(labels, whole, cv::Scalar(cv::GC_PR_BGD), 1);
    }
    return RunGrabCut(bgr, labels, out) ? SegmentationResult::Mask : SegmentationResult::NothingFound;
}

// The network of the model file, kept while the file stays the same one
// (same inode, size and modification time). A file that failed to load is
// remembered as well, so that its warning is given once.
struct CachedModel {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    struct timespec modified {};
    bool usable = false;
    cv::dnn::Net net;
};

std::mutex& ModelMutex() {
    static std::mutex sMutex;
    return sMutex;
}

CachedModel& ModelCache() {
    static CachedModel sModel;
    return sModel;
}

bool SameVersion(const CachedModel& m, const std::string& path, const struct stat& st) {
    return m.path == path && m.device == st.st_dev && m.inode == st.st_ino && m.size == st.st_size &&
           m.modified.tv_sec == st.st_mtim.tv_sec && m.modified.tv_nsec == st.st_mtim.tv_nsec;
}

void GiveUpOnModelLocked(const std::string& why) {
    CachedModel& m = ModelCache();
    m.usable = false;
    m.net = cv::dnn::Net();
    std::fprintf(stderr, "[matting] %s cannot be used (%s); using the built-in segmentation\n", m.path.c_str(),
                 why.c_str());
}

// Loads (or finds cached) the network of `path`; the caller holds ModelMutex().
// Null when there is no usable network; the first failure for a version of
// the file is reported on standard error.
cv::dnn::Net* ModelLocked(const std::string& path) {
    CachedModel& m = ModelCache();
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        m = CachedModel{};
        return nullptr;
    }
    if (!SameVersion(m, path, st)) {
        m = CachedModel{};
        m.path = path;
        m.device = st.st_dev;
        m.inode = st.st_ino;
        m.size = st.st_size;
        m.modified = st.st_mtim;
        std::string bytes, error;
        try {
            if (!ReadRegularFile(path, bytes, error)) throw std::runtime_error(error);
            m.net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
            if (m.net.empty()) throw std::runtime_error("the file holds no network");
            m.usable = true;
        } catch (const cv::Exception& e) {
            error = e.msg.empty() ? e.what() : e.msg;
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!m.usable) GiveUpOnModelLocked(error);
    }
    return m.usable ? &m.net : nullptr;
}

SegmentationResult Model(const cv::Mat& bgr, cv::dnn::Net& net, SegmentationMask& out) {
    const cv::Mat blob = cv::dnn::blobFromImage(bgr, 1.0 / 255.0, cv::Size(kModelInputSize, kModelInputSize),
                                                cv::Scalar(), /*swapRB=*/true, /*crop=*/false);
    net.setInput(blob);
    cv::Mat result = net.forward();
    if (result.dims < 2) throw cv::Exception(cv::Error::StsBadSize, "the model gave no picture", "Model", __FILE__, __LINE__);
    const int h = result.size[result.dims - 2], w = result.size[result.dims - 1];
    // The first channel of the first picture.
    const cv::Mat plane(h, w, CV_32F, result.ptr<float>());
    cv::Mat mask8;
    plane.convertTo(mask8, CV_8U, 255.0);  // saturating: below 0 -> 0, above 1 -> 255
    if (cv::countNonZero(mask8) == 0) return SegmentationResult::NothingFound;
    Store(mask8, out);
    return SegmentationResult::Mask;
}

const char* const kModelBackend = "ONNX segmentation model (OpenCV DNN)";
const char* const kBuiltInBackend = "OpenCV GrabCut (saliency map / people and face detectors)";

} // namespace

std::string SegmentationBackendName(const std::string& modelPath) {
    std::lock_guard<std::mutex> lock(ModelMutex());
    return ModelLocked(modelPath) ? kModelBackend : kBuiltInBackend;
}

namespace {

// One pixel (or one row or column) has no surroundings to tell a subject
// from: all of it is the subject.
bool TooSmallToSegment(int width, int height) { return width < 2 || height < 2; }

} // namespace

SegmentationResult SegmentImage(const uint8_t* rgba, int width, int height, SegmentationKind kind,
                                const std::string& modelPath, SegmentationMask& mask, std::string& err) {
    mask = SegmentationMask{};
    if (!rgba || width <= 0 || height <= 0) {
        err = "bad image";
        return SegmentationResult::Failed;
    }
    try {
        const cv::Mat bgr = ToBgr(rgba, width, height);
        if (!modelPath.empty()) {
            std::lock_guard<std::mutex> lock(ModelMutex());
            if (cv::dnn::Net* net = ModelLocked(modelPath)) {
                // A network that loads but does not run on our input is as
                // unusable as one that does not load.
                try {
                    return Model(bgr, *net, mask);
                } catch (const cv::Exception& e) {
                    mask = SegmentationMask{};
                    GiveUpOnModelLocked(e.msg.empty() ? e.what() : e.msg);
                }
            }
        }
        if (TooSmallToSegment(width, height)) {
            mask.width = width;
            mask.height = height;
            mask.stride = size_t(width);
            mask.bytes.assign(size_t(width) * size_t(height), 255);
            return SegmentationResult::Mask;
        }
        const cv::Mat small = Shrink(bgr);
        return kind == SegmentationKind::Subject ? Subject(small, mask) : Person(small, mask);
    } catch (const cv::Exception& e) {
        err = e.msg.empty() ? e.what() : e.msg;
    } catch (const std::exception& e) {
        err = e.what();
    }
    mask = SegmentationMask{};
    return SegmentationResult::Failed;
}

} // namespace Platform::os
