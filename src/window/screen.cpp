// Putting a canvas on the window with the window system's own 2D drawing.
//
// The loading screen is shown before the renderer has shown anything, so it does not go through
// Vulkan: the canvas is the off-screen bitmap, converted to the window's visual and copied into the
// client area in one XPutImage, which keeps the picture free of flicker. Once the renderer presents
// pictures the canvas is no longer put.
//
// Only X11 windows are drawn on; on another window system screen_put answers false and the window
// shows nothing until the first picture.
//
// Threads: the main thread only (GLFW's and Xlib's calls for the window belong to it).
#include "window/window.h"

#include <stdlib.h>

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

struct screen_state {
    Display *display; // the display `context` belongs to
    GC context;
    uint32_t *converted;  // the canvas in the visual's pixel layout
    size_t converted_pixels;
};

static constinit screen_state screen = {};

static int screen_shift_of(unsigned long mask) { return mask ? __builtin_ctzl(mask) : 0; }

// One channel of 0xRRGGBB placed into a visual's mask (8 bits or fewer per channel).
static uint32_t screen_channel(uint32_t value, unsigned long mask) {
    int shift = screen_shift_of(mask);
    int bits = __builtin_popcountl(mask);
    return (uint32_t)(((value >> (8 - (bits > 8 ? 8 : bits))) << shift) & mask);
}

static bool screen_convert(const canvas *source, const Visual *visual) {
    size_t pixels = (size_t)source->width * (size_t)source->height;
    if (pixels > screen.converted_pixels) {
        void *grown = realloc(screen.converted, pixels * sizeof(uint32_t));
        if (!grown)
            return false;
        screen.converted = (uint32_t *)grown;
        screen.converted_pixels = pixels;
    }
    for (size_t i = 0; i < pixels; i++) {
        uint32_t rgb = source->pixels[i];
        screen.converted[i] = screen_channel((rgb >> 16) & 0xFF, visual->red_mask) |
                              screen_channel((rgb >> 8) & 0xFF, visual->green_mask) |
                              screen_channel(rgb & 0xFF, visual->blue_mask);
    }
    return true;
}

bool screen_put(GLFWwindow *window, const canvas *source) {
    Display *display = glfwGetX11Display();
    Window target = window ? glfwGetX11Window(window) : 0;
    if (!display || !target || !source->pixels)
        return false;
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, target, &attributes) || attributes.visual->c_class != TrueColor ||
        attributes.depth < 24)
        return false;
    if (!screen_convert(source, attributes.visual))
        return false;
    if (screen.display != display) {
        screen.display = display;
        screen.context = XCreateGC(display, target, 0, nullptr);
    }
    XImage *image = XCreateImage(display, attributes.visual, (unsigned)attributes.depth, ZPixmap, 0,
                                 (char *)screen.converted, (unsigned)source->width, (unsigned)source->height, 32, 0);
    if (!image)
        return false;
    if (image->bits_per_pixel != 32) {
        image->data = nullptr;
        XDestroyImage(image);
        return false;
    }
    // The converted words are in this machine's byte order; Xlib swaps them for the server if needed.
    image->byte_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst;
    XPutImage(display, target, screen.context, image, 0, 0, 0, 0, (unsigned)source->width, (unsigned)source->height);
    image->data = nullptr; // the pixels stay ours
    XDestroyImage(image);
    XFlush(display);
    return true;
}

void screen_shutdown(void) {
    if (screen.display && screen.context)
        XFreeGC(screen.display, screen.context);
    free(screen.converted);
    screen = {};
}
