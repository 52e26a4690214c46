// Packed real FFT on FFTW (single precision): FFTW's half spectrum rearranged
// into the split layout the analysis expects, scaled by two.
#include "platform/os/audio/AudioHost.h"

#include <fftw3.h>

#include <mutex>

namespace Platform::os {

struct RealFft {
    int n = 0;
    float* in = nullptr;
    fftwf_complex* out = nullptr;
    fftwf_plan plan = nullptr;
};

namespace {
std::mutex gPlanMutex; // FFTW's planner is not thread-safe; execution is
} // namespace

RealFft* RealFftCreate(int log2n) {
    // Sizes run from 2 to 1048576 points. A log2n of 3 gives n = 8, with 8 real inputs and 5
    // complex bins.
    if (log2n < 1 || log2n > 20) return nullptr;
    auto* fft = new RealFft;
    fft->n = 1 << log2n;
    std::lock_guard<std::mutex> lock(gPlanMutex);
    fft->in = fftwf_alloc_real(static_cast<size_t>(fft->n));
    fft->out = fftwf_alloc_complex(static_cast<size_t>(fft->n / 2 + 1));
    if (fft->in && fft->out)
        fft->plan = fftwf_plan_dft_r2c_1d(fft->n, fft->in, fft->out, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    // The plan also stays null when either allocation failed, so this one test covers all three
    // failures.
    if (!fft->plan) {
        fftwf_free(fft->in);
        fftwf_free(fft->out);
        delete fft;
        return nullptr;
    }
    return fft;
}

void RealFftDestroy(RealFft* fft) {
    if (!fft) return;
    std::lock_guard<std::mutex> lock(gPlanMutex);
    fftwf_destroy_plan(fft->plan);
    fftwf_free(fft->in);
    fftwf_free(fft->out);
    delete fft;
}

void RealFftForward(RealFft* fft, const float* input, float* re, float* im) {
    if (!fft || !input || !re || !im) return;
    // The plan is bound to the buffer it was made with, and the transform may overwrite it, so the
    // input is copied in for each call.
    for (int i = 0; i < fft->n; ++i) fft->in[i] = input[i];
    fftwf_execute(fft->plan);
    const int half = fft->n / 2;
    re[0] = 2.0f * fft->out[0][0];
    // Bins 0 and n/2 of a real signal have no imaginary part, so the real part of bin n/2 takes
    // the free slot im[0]. With n = 8, bin 4 lands there and the loop fills 1 to 3; re and im need
    // n/2 floats each.
    im[0] = 2.0f * fft->out[half][0];
    for (int k = 1; k < half; ++k) {
        re[k] = 2.0f * fft->out[k][0];
        im[k] = 2.0f * fft->out[k][1];
    }
}

} // namespace Platform::os
