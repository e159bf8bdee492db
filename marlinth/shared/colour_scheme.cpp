/*
 * Derives a light colour scheme from the hue of one seed colour, giving each role a fixed tone.
 * Colours go from sRGB bytes through linear RGB and XYZ to CAM16 hue and chroma, with L* as the
 * tone, and back again. The way back searches twice: for the J that yields the wanted luminance
 * and, where sRGB cannot show the colour, for the largest chroma that fits. Both directions share
 * one set of viewing conditions, and linear RGB and luminance run from 0 to 100, not to 1.
 */
#include "shared/colour_scheme.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace marlinth {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr double pi = std::numbers::pi;

Vec3 times(const Mat3& m, const Vec3& v) {
    Vec3 out{};
    for (int row = 0; row < 3; ++row)
        out[row] = m[row][0] * v[0] + m[row][1] * v[1] + m[row][2] * v[2];
    return out;
}

// The matrix must be invertible: det is divided by without a test.
Mat3 inverse(const Mat3& m) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    Mat3 out{};
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            // Cofactor of (col, row), rows and columns taken cyclically.
            const int r1 = (col + 1) % 3, r2 = (col + 2) % 3;
            // The cyclic order already carries the cofactor's sign, so no factor of -1 appears.
            // For row 0, col 1 the difference is m[2][1] * m[0][2] - m[2][2] * m[0][1], the
            // negated minor.
            const int c1 = (row + 1) % 3, c2 = (row + 2) % 3;
            out[row][col] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
        }
    }
    return out;
}

// Linear sRGB (0..100) to XYZ (Y of white = 100), D65.
constexpr Mat3 srgbToXyz{{
    {0.41233895, 0.35762064, 0.18051042},
    {0.2126, 0.7152, 0.0722},
    {0.01932141, 0.11916382, 0.95034478},
}};
// May be computed during start-up, since inverse is not constexpr; initialisers in other source
// files must not rely on it.
const Mat3 xyzToSrgb = inverse(srgbToXyz);
constexpr Vec3 whiteD65{95.047, 100.0, 108.883};

// CAM16's cone space.
constexpr Mat3 m16{{
    {0.401288, 0.650173, -0.051461},
    {-0.250268, 1.204414, 0.045854},
    {-0.002079, 0.048952, 0.953127},
}};
const Mat3 m16Inverse = inverse(m16);

// Byte to linear light, 0 to 100. Channel 10 (0.0392) still takes the straight part and gives
// about 0.30; channel 11 (0.0431) takes the power curve.
double linearized(std::uint8_t channel) {
    const double v = channel / 255.0;
    return 100.0 * (v <= 0.040449936 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

std::uint8_t delinearized(double linear) {
    const double v = linear / 100.0;
    const double encoded = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
    // Clamped before the cast, because converting a double outside the byte's range is undefined.
    // The gamut check lets through values such as -0.01 and 100.01, which end here as 0 and 255.
    return static_cast<std::uint8_t>(std::clamp(std::round(encoded * 255.0), 0.0, 255.0));
}

// The two branches of labF meet here: labKappa * labEpsilon is 8, and (8 + 16) / 116 equals the
// cube root of labEpsilon, about 0.207. Change one constant and the curve gets a jump.
constexpr double labEpsilon = 216.0 / 24389.0;
constexpr double labKappa = 24389.0 / 27.0;

double labF(double t) {
    return t > labEpsilon ? std::cbrt(t) : (labKappa * t + 16.0) / 116.0;
}

double lstarFromY(double y) {
    return 116.0 * labF(y / 100.0) - 16.0;
}

double yFromLstar(double lstar) {
    const double fy = (lstar + 16.0) / 116.0;
    const double cube = fy * fy * fy;
    return 100.0 * (cube > labEpsilon ? cube : lstar / labKappa);
}

Vec3 xyzFromRgb(Rgb colour) {
    return times(srgbToXyz,
                 {linearized(colour.red), linearized(colour.green), linearized(colour.blue)});
}

// CAM16 viewing conditions of HCT: D65 white, a mid-grey background (L* 50)
// under 200/pi lux-like adapting luminance, average surround.
struct ViewingConditions {
    double n, aw, nbb, ncb, c, nc, fl, z;
    Vec3 rgbD;

    ViewingConditions() {
        // With Y about 18.4 for L* 50, this comes to roughly 11.7.
        const double adaptingLuminance = (200.0 / pi) * yFromLstar(50.0) / 100.0;
        const double backgroundY = yFromLstar(50.0);
        const double f = 1.0;  // average surround
        c = 0.69;
        nc = f;
        const Vec3 rgbW = times(m16, whiteD65);
        const double degree = std::clamp(
            f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0)), 0.0, 1.0);
        // Mixes full adaptation, which would bring each cone's white to 100, with none (a factor
        // of 1), in proportion to degree.
        for (int i = 0; i < 3; ++i) rgbD[i] = degree * (100.0 / rgbW[i]) + 1.0 - degree;
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        fl = k4 * adaptingLuminance +
             0.1 * (1.0 - k4) * (1.0 - k4) * std::cbrt(5.0 * adaptingLuminance);
        n = backgroundY / whiteD65[1];
        z = 1.48 + std::sqrt(n);
        nbb = 0.725 / std::pow(n, 0.2);
        ncb = nbb;
        Vec3 rgbAW{};
        // adapted() reads fl, so fl and rgbD must be set before this loop, and nbb before aw is
        // worked out.
        for (int i = 0; i < 3; ++i) rgbAW[i] = adapted(rgbD[i] * rgbW[i]);
        aw = (2.0 * rgbAW[0] + rgbAW[1] + 0.05 * rgbAW[2]) * nbb;
    }

    // Post-adaptation compression of one cone response.
    double adapted(double coneResponse) const {
        // The power is taken of the magnitude and the sign put back afterwards, since a negative
        // base with a fractional exponent gives NaN. The result approaches 400 but is bounded by
        // it.
        const double x = std::pow(fl * std::abs(coneResponse) / 100.0, 0.42);
        return std::copysign(400.0 * x / (x + 27.13), coneResponse);
    }

    // Undoes adapted(). A magnitude beyond 400 has no counterpart there; its quotient turns
    // negative and is raised to 0, so that pow gets no negative base.
    double unadapted(double response) const {
        const double base =
            std::max(0.0, 27.13 * std::abs(response) / (400.0 - std::abs(response)));
        return std::copysign(100.0 / fl * std::pow(base, 1.0 / 0.42), response);
    }

    // Ranges from 0.7 to 1.2 around the hue circle; the angle is in radians, while Cam16 keeps its
    // hue in degrees.
    double eccentricity(double hueRadians) const {
        return 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
    }

    double chromaFactor() const { return std::pow(1.64 - std::pow(0.29, n), 0.73); }
};

// Built on the first call, from constexpr data only, so it does not depend on the order in which
// globals are initialised.
const ViewingConditions& viewing() {
    static const ViewingConditions conditions;
    return conditions;
}

struct Cam16 {
    double hue, chroma, j;
};

// Goes from XYZ to cone responses, adapts them to the white, compresses them, and reads hue and
// chroma from the two opponent axes a and bb. A change here needs its mirror image in
// xyzFromCam16.
Cam16 cam16FromXyz(const Vec3& xyz) {
    const auto& vc = viewing();
    const Vec3 cone = times(m16, xyz);
    Vec3 a3{};
    for (int i = 0; i < 3; ++i) a3[i] = vc.adapted(vc.rgbD[i] * cone[i]);
    const auto [r, g, b] = a3;
    const double a = (11.0 * r - 12.0 * g + b) / 11.0;
    const double bb = (r + g - 2.0 * b) / 9.0;
    const double u = (20.0 * r + 20.0 * g + 21.0 * b) / 20.0;
    const double p2 = (40.0 * r + 20.0 * g + b) / 20.0;
    // atan2 gives -180 to 180 degrees; negative angles move up a turn, so -30 becomes 330.
    double hue = std::atan2(bb, a) * 180.0 / pi;
    if (hue < 0)
        hue += 360.0;
    // For the white point p2 * nbb equals aw, which makes J exactly 100 in principle; black gives
    // 0.
    const double j = 100.0 * std::pow(p2 * vc.nbb / vc.aw, vc.c * vc.z);
    const double p1 = 50000.0 / 13.0 * vc.eccentricity(hue * pi / 180.0) * vc.nc * vc.ncb;
    // The 0.305 keeps the divisor above zero for black, whose responses are all 0.
    const double t = p1 * std::hypot(a, bb) / (u + 0.305);
    const double chroma = std::pow(t, 0.9) * vc.chromaFactor() * std::sqrt(j / 100.0);
    return {hue, chroma, j};
}

// The inverse of cam16FromXyz; outside the visible range it still returns a
// number, which the gamut check then rejects.
Vec3 xyzFromCam16(double j, double chroma, double hue) {
    const auto& vc = viewing();
    // Guards the division by sqrt(j) at J 0. With alpha 0, t and gamma are 0 as well, and the
    // colour comes out without any opponent component.
    const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
    const double t = std::pow(alpha / vc.chromaFactor(), 1.0 / 0.9);
    const double h = hue * pi / 180.0;
    const double ac = vc.aw * std::pow(j / 100.0, 1.0 / (vc.c * vc.z));
    const double p1 = vc.eccentricity(h) * (50000.0 / 13.0) * vc.nc * vc.ncb;
    const double p2 = ac / vc.nbb;
    const double gamma =
        23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * std::cos(h) + 108.0 * t * std::sin(h));
    const double a = gamma * std::cos(h);
    const double b = gamma * std::sin(h);
    // Solves the equations for p2, a and bb in cam16FromXyz for the three compressed responses.
    const Vec3 responses{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                         (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                         (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
    Vec3 cone{};
    for (int i = 0; i < 3; ++i) cone[i] = vc.unadapted(responses[i]) / vc.rgbD[i];
    return times(m16Inverse, cone);
}

// The J at which (j, chroma, hue) has luminance y; luminance grows with J.
double jForLuminance(double chroma, double hue, double y) {
    // 200 leaves room above white's J of 100. Sixty halvings shrink the range to 200 / 2^60, below
    // 2e-16, so the loop needs no test for convergence.
    double low = 0.0, high = 200.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2.0;
        if (xyzFromCam16(mid, chroma, hue)[1] < y)
            low = mid;
        else
            high = mid;
    }
    return (low + high) / 2.0;
}

// Linear sRGB of (hue, chroma) at luminance y, or nothing when sRGB cannot show it.
bool linearRgbAt(double hue, double chroma, double y, Vec3& out) {
    constexpr double slack = 0.01;  // a hair outside 0..100 still rounds into range
    // out is written even when the answer is false, so callers may use it only after true.
    out = times(xyzToSrgb, xyzFromCam16(jForLuminance(chroma, hue, y), chroma, hue));
    return std::all_of(out.begin(), out.end(), [](double v) {
        return std::isfinite(v) && v >= -slack && v <= 100.0 + slack;
    });
}

Rgb fromLinear(const Vec3& linear) {
    return {delinearized(linear[0]), delinearized(linear[1]), delinearized(linear[2])};
}

// Measured against D65 white, so greys have a and b close to 0.
Vec3 labFromRgb(Rgb colour) {
    const Vec3 xyz = xyzFromRgb(colour);
    const double fx = labF(xyz[0] / whiteD65[0]);
    const double fy = labF(xyz[1] / whiteD65[1]);
    const double fz = labF(xyz[2] / whiteD65[2]);
    return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

}  // namespace

std::string Rgb::hex() const {
    // Exactly the '#', six digits and the terminating null: {0x67, 0x3A, 0xB7} gives "#673AB7".
    char text[8];
    std::snprintf(text, sizeof text, "#%02X%02X%02X", red, green, blue);
    return text;
}

Hct hctFromRgb(Rgb colour) {
    const Vec3 xyz = xyzFromRgb(colour);
    const Cam16 cam = cam16FromXyz(xyz);
    // The tone comes from luminance, not from CAM16's J; rgbFromHct therefore has to search for J.
    return {cam.hue, cam.chroma, lstarFromY(xyz[1])};
}

Rgb rgbFromHct(Hct colour) {
    const double y = yFromLstar(colour.tone);
    // fmod keeps the sign, hence the second round: -30 becomes 330, and 390 becomes 30.
    const double hue = std::fmod(std::fmod(colour.hue, 360.0) + 360.0, 360.0);
    // Greys and the two ends of the tone scale need no search: equal channels of y have luminance
    // y, because the middle row of srgbToXyz sums to 1.
    if (colour.chroma < 1e-4 || colour.tone < 1e-4 || colour.tone > 99.9999)
        return fromLinear({y, y, y});
    Vec3 linear{};
    if (linearRgbAt(hue, colour.chroma, y, linear))
        return fromLinear(linear);
    // Out of gamut: the gamut's slice at one hue and tone grows outwards from
    // the grey axis, so the largest chroma it holds is found by halving.
    double low = 0.0, high = colour.chroma;
    // Starts as the grey of the same luminance, which is the answer if no tried chroma fits. best
    // changes only with a candidate that passed, so the last failed try cannot leak out.
    Vec3 best{y, y, y};
    for (int i = 0; i < 40; ++i) {
        const double mid = (low + high) / 2.0;
        Vec3 candidate{};
        if (linearRgbAt(hue, mid, y, candidate)) {
            low = mid;
            best = candidate;
        } else {
            high = mid;
        }
    }
    return fromLinear(best);
}

ColourScheme lightSchemeFromSeed(Rgb seed) {
    const double hue = hctFromRgb(seed).hue;
    // The seed's own chroma and tone are dropped: seeds of equal hue give the same scheme, and the
    // seed itself need not appear in it. The error palette takes nothing from the seed. hue + 60
    // is left unwrapped, so 320 gives 380.
    const TonalPalette p{hue, 36.0}, s{hue, 16.0}, t{hue + 60.0, 24.0}, n{hue, 6.0}, nv{hue, 8.0},
        e{25.0, 84.0};
    ColourScheme scheme;
    // A colour and its "on" partner lie 60 tones apart, 40 with 100 and 90 with 30. Tone is L*, so
    // that gap sets the contrast whatever the hue: Y 11.3 against 100 gives about 6.5 to 1. Moving
    // one tone means checking its partner.
    scheme.primary = p.tone(40);
    scheme.onPrimary = p.tone(100);
    scheme.primaryContainer = p.tone(90);
    scheme.onPrimaryContainer = p.tone(30);
    scheme.inversePrimary = p.tone(80);
    scheme.secondary = s.tone(40);
    scheme.onSecondary = s.tone(100);
    scheme.secondaryContainer = s.tone(90);
    scheme.onSecondaryContainer = s.tone(30);
    scheme.tertiary = t.tone(40);
    scheme.onTertiary = t.tone(100);
    scheme.tertiaryContainer = t.tone(90);
    scheme.onTertiaryContainer = t.tone(30);
    scheme.error = e.tone(40);
    scheme.onError = e.tone(100);
    scheme.errorContainer = e.tone(90);
    scheme.onErrorContainer = e.tone(30);
    scheme.surface = n.tone(98);
    scheme.onSurface = n.tone(10);
    scheme.surfaceVariant = nv.tone(90);
    scheme.onSurfaceVariant = nv.tone(30);
    scheme.surfaceDim = n.tone(87);
    // From lowest to highest the container tones fall through 100, 96, 94, 92 and 90, so a higher
    // container is darker.
    scheme.surfaceContainerLowest = n.tone(100);
    scheme.surfaceContainerLow = n.tone(96);
    scheme.surfaceContainer = n.tone(94);
    scheme.surfaceContainerHigh = n.tone(92);
    scheme.surfaceContainerHighest = n.tone(90);
    scheme.inverseSurface = n.tone(20);
    scheme.inverseOnSurface = n.tone(95);
    scheme.outline = nv.tone(50);
    scheme.outlineVariant = nv.tone(80);
    scheme.shadow = n.tone(0);
    return scheme;
}

const ColourScheme& appColourScheme() {
    // Computed on the first call only, since every tone may cost nested searches; later calls
    // return the same object.
    static const ColourScheme scheme = lightSchemeFromSeed({0x67, 0x3A, 0xB7});
    return scheme;
}

// The straight-line distance in Lab: 0 for equal colours, about 100 between black and white.
double deltaE76(Rgb a, Rgb b) {
    const Vec3 la = labFromRgb(a), lb = labFromRgb(b);
    return std::hypot(la[0] - lb[0], la[1] - lb[1], la[2] - lb[2]);
}

}  // namespace marlinth
