// The link1, link2, node1 and node2 texts; x, y, z of the texts are the axes k, j, i.
#include <cstdint>
#include <format>
#include <iostream>
#include <iterator>

#include "../network/blockNetwork.hpp"
#include "statoil.hpp"

// Each value in voxel units is scaled by dx, each voxel count by dx cubed; labels drop by one, so
// the inlet 0 becomes -1, the outlet 1 becomes 0 and pore 2 becomes 1, while throats count from 1.
statoilTexts writeStatoilTexts(const blockNetwork& net, std::span<const double> throatG,
                               std::span<const double> lenTotal, std::span<const double> lenPore1,
                               std::span<const double> lenPore2, std::span<const double> lenThroat,
                               std::span<const double> poreG) {
    const inputSettings& s = *net.netSettings;
    const double dx = double(s.dx);
    statoilTexts texts;

    std::cout << "Writing throats" << std::flush;
    {
        auto out = std::back_inserter(texts.link1);
        // The link1 header holds the throat count alone.
        std::format_to(out, "{:6d}\n", uint64_t(net.throats.size()));
        for (size_t t = 0; t < net.throats.size(); ++t) {
            const throatNE& th = net.throats[t];
            // The two face-side balls only: no pore radii, no floors.
            float rho = th.toxls[1].front()->ball->R;
            // With both balls the radius is their mean, radii 2 and 3 giving 2.5; without a
            // toxls[0] ball the toxls[1] ball stands alone.
            if (!th.toxls[0].empty()) rho = (rho + th.toxls[0].front()->ball->R) * 0.5f;
            std::format_to(out, "{:6d} {:6d} {:6d} {:.6E} {:.6E} {:.6E}\n", t + 1, th.pore1 - 1, th.pore2 - 1,
                           double(rho) * dx, throatG[t], lenTotal[t] * dx);
        }
    }
    {
        auto out = std::back_inserter(texts.link2);
        for (size_t t = 0; t < net.throats.size(); ++t) {
            const throatNE& th = net.throats[t];
            // Columns: the two pore-side lengths, the throat length, and the volume from the nVxls
            // that calcPores rewrote; the last column is always zero.
            std::format_to(out, "{:6d} {:6d} {:6d} {:.6E} {:.6E} {:.6E} {:.6E} {:.6E}\n", t + 1, th.pore1 - 1,
                           th.pore2 - 1, lenPore1[t] * dx, lenPore2[t] * dx, lenThroat[t] * dx,
                           ((double(th.nVxls) * dx) * dx) * dx, 0.0);
        }
    }
    std::cout << ".\n" << std::flush;
    std::cout << "Writing pores" << std::flush;
    {
        auto out = std::back_inserter(texts.node1);
        // Labels 0 and 1 are the inlet and outlet and get no row; the guard keeps the count from
        // wrapping below zero.
        const uint64_t nWritten = net.pores.size() >= 2 ? uint64_t(net.pores.size() - 2) : 0;
        std::format_to(out, "{:6d} {:.6E} {:.6E} {:.6E}\n", nWritten, double(s.nk) * dx, double(s.nj) * dx,
                       double(s.ni) * dx);
        for (size_t p = 2; p < net.pores.size(); ++p) {
            const poreNE& P = net.pores[p];
            const medialBall& b = *P.ball;
            std::format_to(out, "{:6d} {:.6E} {:.6E} {:.6E} {:3d}", int64_t(p) - 1, double(b.ck) * dx,
                           double(b.cj) * dx, double(b.ci) * dx, int(P.nbrThroats.size()));
            int inlet = 0, outlet = 0;
            for (const auto& [key, t] : P.nbrThroats) {
                const throatNE& th = net.throats[t];
                // The neighbour is the throat's other end; any neighbour labelled 0 or 1 sets the
                // inlet or outlet flag.
                const int32_t nbr = th.pore1 == int32_t(p) ? th.pore2 : th.pore1;
                if (nbr == 0) inlet = 1;
                if (nbr == 1) outlet = 1;
                std::format_to(out, " {:5d}", nbr - 1);
            }
            std::format_to(out, " {:5d} {:5d}", inlet, outlet);
            // Walks the same map again, so each throat number lines up with the neighbour written
            // for it above.
            for (const auto& [key, t] : P.nbrThroats) std::format_to(out, " {:5d}", t + 1);
            texts.node1.push_back('\n');
        }
    }
    {
        auto out = std::back_inserter(texts.node2);
        for (size_t p = 2; p < net.pores.size(); ++p) {
            const poreNE& P = net.pores[p];
            // Volume from the nVxls left by calcPores, radius, shape factor and a zero column.
            std::format_to(out, "{:6d} {:.6E} {:.6E} {:.6E} {:.6E}\n", int64_t(p) - 1,
                           ((double(P.nVxls) * dx) * dx) * dx, double(P.ball->R) * dx, poreG[p], 0.0);
        }
    }
    std::cout << ".\n" << std::flush;
    return texts;
}
