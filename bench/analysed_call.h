/*
 * Builds a fully populated call in memory, where n changes only the start time and the contact
 * name, so calls made with different n carry the same amount of content.
 */
#pragma once

// The call every benchmark measures with: analysed, with 200 segments of
// transcript and full insights, as a long day of selling leaves them.

#include <string>

#include "model/records.h"

namespace recorder::bench {

inline Call analysedCall(int n) {
    Call call = Call::create("WhatsApp");
    // One hour apart per n: 2 gives 700007200. The product is an int, so n above 596523 would
    // overflow.
    call.startedAt = dateFromReferenceSeconds(700000000.0 + n * 3600);
    call.contact = "Contact " + std::to_string(n);
    call.durationMs = 1800000;
    call.phase = Call::Phase::ready;
    call.offsets = {{"closer", 0}, {"client", 120}};
    Transcript transcript;
    // Sides alternate from the closer, 8000 long with gaps of 1000; the last segment ends at
    // 1799000, just inside durationMs.
    for (int i = 0; i < 200; ++i)
        transcript.segments.push_back({i, i % 2 ? Side::client : Side::closer, i * 9000, i * 9000 + 8000,
                                       "Oui, je comprends bien votre question sur le tarif, laissez-moi vous expliquer "
                                       "ce qui est compris dans l’offre."});
    call.transcript = transcript;
    // Numbers in the notes run from 0 to 12, within the segments' 0 to 199.
    Insights insights;
    insights.resume = "Le client hésite sur le prix mais a besoin d’une solution avant la fin du trimestre.";
    for (auto* list : {&insights.besoins, &insights.objections, &insights.engagements, &insights.points_forts,
                       &insights.coaching})
        for (int i = 0; i < 3; ++i)
            list->push_back({"Observation détaillée de l’échange", "Conseil concret pour la suite", {i, i + 4, i + 9}});
    insights.prochaine_action = Insights::Note{"Envoyer le devis", "Avant jeudi", {12}};
    call.insights = insights;
    return call;
}

}  // namespace recorder::bench
