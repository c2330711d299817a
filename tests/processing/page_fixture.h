// Pages made for the processing tests: printed words (DejaVu Sans through
// FreeType, at the page's resolution), a black bar whose straight top edge
// tells the page's angle, light noise, and the angle measured from the
// pixels without Leptonica.
#pragma once

#include <leptonica/allheaders.h>

#include <string>
#include <vector>

namespace dvdtest {

struct Line {
  std::string text;
  int x = 0, baseline = 0;  // where the line's first letter stands, in pixels
  int pixels = 40;          // the font's size
};

// A white page of 8 bits at dpi; null when DejaVu Sans is not installed.
Pix* WhitePage(int width, int height, int dpi);
// Prints the lines on an 8-bit page.
bool Print(Pix* page, const std::vector<Line>& lines);
// A black bar from x0 to x1, rows y to y + height.
void Bar(Pix* page, int x0, int x1, int y, int height);
// Light noise: every pixel a little darker at random (up to `depth` grey
// levels), and `specks` single dark pixels.
void Noise(Pix* page, int depth, int specks, unsigned seed);
// A copy turned by degrees (clockwise positive), as a page fed askew.
Pix* Askew(Pix* page, double degrees);
// The angle in degrees of the top edge of the dark bar found between rows
// y0 and y1 and columns x0 and x1: a line fitted through the first dark
// pixel of each column (positive: the edge falls to the right).
double EdgeAngle(Pix* page, int x0, int x1, int y0, int y1);

}  // namespace dvdtest
