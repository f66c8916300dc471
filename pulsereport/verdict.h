// Stage 5, verdict: loss, the alignment that the two records allow, and
// the notes that explain both to the reader.
//
// Contract: judges a Measurement whose records and side figures are
// filled; sets loss, alignment (exact, inferred or none) and notes, and
// nothing else. D itself comes from the align stage.
#ifndef PULSEREPORT_VERDICT_H
#define PULSEREPORT_VERDICT_H

#include "figures.h"
#include "measurement.h"

namespace pulse::report {

// Loss, the alignment the two records allow, and the notes that explain
// them; `sent_counts` are the sender's delays, counted.
void judge(Measurement& m, const Histogram& sent_counts);

}  // namespace pulse::report

#endif
