// The current context, looked up through EGL and then GLX so that either kind
// of application context is recognised, and a headless EGL context.
#include "platform/os/gl/Gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glx.h>

namespace Platform::os {

void* CurrentGlContext() {
    if (EGLContext c = eglGetCurrentContext(); c != EGL_NO_CONTEXT) return c;
    return glXGetCurrentContext();
}

std::unique_ptr<HeadlessGlContext> HeadlessGlContext::Create(std::string& err) {
    auto getPlatformDisplay =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getPlatformDisplay) {
        err = "EGL has no platform displays";
        return nullptr;
    }
    EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    // The display is shared by every headless context of the process and is
    // never terminated: terminating it would pull the others from under them.
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) {
        err = "no EGL surfaceless display";
        return nullptr;
    }
    if (!eglBindAPI(EGL_OPENGL_API)) {
        err = "EGL offers no desktop OpenGL";
        return nullptr;
    }
    const EGLint attributes[] = {EGL_NONE};
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT) {
        err = "cannot create an EGL context";
        return nullptr;
    }
    std::unique_ptr<HeadlessGlContext> c(new HeadlessGlContext);
    c->display_ = display;
    c->context_ = context;
    return c;
}

HeadlessGlContext::~HeadlessGlContext() {
    if (eglGetCurrentContext() == context_) Release();
    eglDestroyContext(display_, context_);
}

bool HeadlessGlContext::MakeCurrent() {
    eglBindAPI(EGL_OPENGL_API);
    return eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_) == EGL_TRUE;
}

void HeadlessGlContext::Release() { eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT); }

std::string HeadlessGlContext::Renderer() {
    const auto* r = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    return r ? r : "";
}

} // namespace Platform::os
