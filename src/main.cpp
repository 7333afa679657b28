/*
 * Hands the whole program to twk::run as soon as it starts.
 */
#include "src/app.h"

int main() { twk::run(); }
