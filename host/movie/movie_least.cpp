// Movie playback before it exists: no players, no rows.
#include "host/movie/movie.h"

void movie_shutdown() {}

void cellSail_register_movie_handlers() {}
