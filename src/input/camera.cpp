// The IR camera of a simulated remote: where the sensor bar's two dots appear for a pointer
// position and roll, and how the camera packs them into a data report's IR bytes.
//
// The camera sees a 1024 x 768 field. The bar's two lights sit 130 pixels apart around the point
// the pointer names, 132 pixels above or below it depending on where the bar is; a roll turns both
// dots around the field's centre. Dots three and four never exist. Positions are worked out in
// floating point and checked against the field before any conversion to integers, so a pointer far
// off the screen gives missing dots, never a wrapped value.
//
// Threads: the guest thread (camera_set_bar_above from the settings file's loader there too).
#include "input/input.h"

#include <math.h>
#include <string.h>

#define CAMERA_WIDTH 1024.0
#define CAMERA_HEIGHT 768.0
#define CAMERA_MISSING 1023
#define CAMERA_HALF_SPREAD 65.0
#define CAMERA_REGISTER_ON 0x30
#define CAMERA_REGISTER_MODE 0x33
#define CAMERA_ON 0x08
#define CAMERA_MODE_BASIC 1
#define CAMERA_MODE_EXTENDED 3

struct camera_state {
    bool bar_above;
};

static constinit camera_state camera = {};

void camera_set_bar_above(bool above) { camera.bar_above = above; }

// Rounds a position to the nearest pixel when it lies in the field; false when it doesn't.
static bool camera_pixel(double value, double size, int32_t *out) {
    if (!(value >= -0.5 && value < size - 0.5))
        return false;
    *out = (int32_t)lround(value);
    return true;
}

static void camera_place(double px, double py, int32_t dot[2]) {
    int32_t x = 0, y = 0;
    if (camera_pixel(px, CAMERA_WIDTH, &x) && camera_pixel(py, CAMERA_HEIGHT, &y))
        dot[0] = x, dot[1] = y;
}

void camera_dots(float x, float y, float roll, int32_t dots[4][2]) {
    for (int i = 0; i < 4; i++)
        dots[i][0] = dots[i][1] = CAMERA_MISSING;
    double cx = 512.0 - 250.0 * x;
    double cy = 384.0 + 226.0 * y + (camera.bar_above ? 132.0 : -132.0);
    if (roll != 0.0f) {
        double s = sin(roll), c = cos(roll);
        for (int i = 0; i < 2; i++) {
            double dx = cx + (i ? CAMERA_HALF_SPREAD : -CAMERA_HALF_SPREAD) - 512.0, dy = cy - 384.0;
            camera_place(dy * s + dx * c + 512.0, dy * c - dx * s + 384.0, dots[i]);
        }
        return;
    }
    // Without roll the positions are truncated, as the camera's own fixed-point maths does.
    if (!(cy >= 0.0 && cy < CAMERA_HEIGHT))
        return;
    for (int i = 0; i < 2; i++) {
        double dx = cx + (i ? CAMERA_HALF_SPREAD : -CAMERA_HALF_SPREAD);
        if (dx >= 0.0 && dx < CAMERA_WIDTH)
            dots[i][0] = (int32_t)dx, dots[i][1] = (int32_t)cy;
    }
}

static void camera_basic_group(const int32_t a[2], const int32_t b[2], uint8_t *out) {
    out[0] = (uint8_t)a[0];
    out[1] = (uint8_t)a[1];
    out[2] = (uint8_t)((a[1] >> 8) << 6 | (a[0] >> 8) << 4 | (b[1] >> 8) << 2 | (b[0] >> 8));
    out[3] = (uint8_t)b[0];
    out[4] = (uint8_t)b[1];
}

void camera_fill(const uint8_t registers[256], float x, float y, float roll, uint8_t *out, uint32_t count) {
    memset(out, 0xFF, count);
    uint8_t mode = registers[CAMERA_REGISTER_MODE];
    if (registers[CAMERA_REGISTER_ON] != CAMERA_ON || (mode != CAMERA_MODE_BASIC && mode != CAMERA_MODE_EXTENDED))
        return;
    int32_t dots[4][2];
    camera_dots(x, y, roll, dots);
    if (mode == CAMERA_MODE_BASIC) {
        if (count > 4)
            camera_basic_group(dots[0], dots[1], out);
        if (count >= 10)
            camera_basic_group(dots[2], dots[3], out + 5);
        return;
    }
    for (uint32_t i = 0; i < 4 && 3 * i + 3 <= count; i++) {
        if (dots[i][0] == CAMERA_MISSING && dots[i][1] == CAMERA_MISSING)
            continue;
        out[3 * i] = (uint8_t)dots[i][0];
        out[3 * i + 1] = (uint8_t)dots[i][1];
        out[3 * i + 2] = (uint8_t)((dots[i][1] >> 8) << 6 | (dots[i][0] >> 8) << 4 | 3);
    }
}
