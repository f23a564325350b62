// The work of mapprune-areas once its areas are read: the cut over the areas'
// index, by the same engine as mapprune's, or its dry run, by the same survey
// and estimates as mapprune-preview's.
#ifndef MAPPRUNE_AREAS_RUN_H_
#define MAPPRUNE_AREAS_RUN_H_

#include "mapprune-areas/areas_command_line.h"

// Runs what `request` asks on its map and writes the report (a line, or a JSON
// object) to standard output. Every failure ends the process through fatal();
// returns only on success.
void run_areas(const areas_request& request);

#endif  // MAPPRUNE_AREAS_RUN_H_
