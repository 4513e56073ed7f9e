// Gauss-Legendre rules on [-1, 1], written by tools/gauss_legendre_gen.cpp:
// do not edit by hand. Each value is the correctly rounded double of the
// exact node or weight (Newton's iteration in binary128, rounded once,
// checked against rounding midpoints, checked for exactness on x^j,
// j < 2n). Only the negative half is stored; the positive nodes enter
// through the symmetry of the rule as 1 - x and x + 1.
#pragma once

namespace quorvex {

// 6-point rule: the 3 negative nodes, nearest -1 first, and their weights.
constexpr int gl6_pairs = 3;
constexpr double gl6_x[3] = {
    -0.93246951420315205,  // -0x1.dd6ca4e80a01ep-1
    -0.66120938646626448,  // -0x1.528a09655c95ep-1
    -0.2386191860831969,  // -0x1.e8b12d03675c5p-3
};
constexpr double gl6_w[3] = {
    0.17132449237917036,  // 0x1.5edf601e2dbf8p-3
    0.36076157304813861,  // 0x1.716b7b5794c1cp-2
    0.46791393457269104,  // 0x1.df24d499545e8p-2
};

// 12-point rule: the 6 negative nodes, nearest -1 first, and their weights.
constexpr int gl12_pairs = 6;
constexpr double gl12_x[6] = {
    -0.98156063424671924,  // -0x1.f68f1d8e42e81p-1
    -0.90411725637047491,  // -0x1.cee874ffb88b4p-1
    -0.76990267419430469,  // -0x1.8a30aeed88f36p-1
    -0.58731795428661748,  // -0x1.2cb4f05c077f9p-1
    -0.36783149899818018,  // -0x1.78a8d20a8b19dp-2
    -0.12523340851146891,  // -0x1.007a5f8f630e4p-3
};
constexpr double gl12_w[6] = {
    0.047175336386511828,  // 0x1.8275d9dea6d8fp-5
    0.10693932599531843,  // 0x1.b60602bce6181p-4
    0.16007832854334622,  // 0x1.47d7258f22d8fp-3
    0.20316742672306592,  // 0x1.a0163e6b1ab72p-3
    0.23349253653835481,  // 0x1.de3155c256ab5p-3
    0.24914704581340277,  // 0x1.fe40ce6d4f025p-3
};

// 20-point rule: the 10 negative nodes, nearest -1 first, and their weights.
constexpr int gl20_pairs = 10;
constexpr double gl20_x[10] = {
    -0.99312859918509488,  // -0x1.fc7b5a0c71cep-1
    -0.96397192727791381,  // -0x1.ed8dba7bd769fp-1
    -0.91223442825132595,  // -0x1.d31064173fd92p-1
    -0.83911697182221878,  // -0x1.ada0bd5efd6e7p-1
    -0.7463319064601508,  // -0x1.7e1f37346a54ep-1
    -0.63605368072651502,  // -0x1.45a8d3fa710dbp-1
    -0.51086700195082713,  // -0x1.05905c13f7ff7p-1
    -0.37370608871541955,  // -0x1.7eaccf15652c4p-2
    -0.22778585114164507,  // -0x1.d281636928bcp-3
    -0.076526521133497338,  // -0x1.3973df98b86bp-4
};
constexpr double gl20_w[10] = {
    0.017614007139152118,  // 0x1.209680274e8afp-6
    0.040601429800386939,  // 0x1.4c9b5ea53b67fp-5
    0.062672048334109068,  // 0x1.00b467df7e475p-4
    0.083276741576704755,  // 0x1.5519fe196e24ap-4
    0.10193011981724044,  // 0x1.a1817a317a821p-4
    0.11819453196151841,  // 0x1.e41ff31573b48p-4
    0.13168863844917664,  // 0x1.0db2c5db26dffp-3
    0.14209610931838204,  // 0x1.230348f34a535p-3
    0.14917298647260374,  // 0x1.31819b52c5992p-3
    0.15275338713072584,  // 0x1.38d6c490a337p-3
};

}  // namespace quorvex
