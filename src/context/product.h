// The product's identity inside the application context: the product
// information and the default window icon.
#pragma once

#include "desk/context.h"

namespace twk {

// Name "Tarnwick", version 1.1.0, authors, description and package name.
// Throws only if the constant version text does not parse (a build fault).
desk::ProductInfo product_info();

// The emblem at 16 x 16, RGBA rows top to bottom: the pixels of the
// 16-pixel image of icons/icon.ico, borrowed from constant data.
desk::Image default_window_icon();

}  // namespace twk
