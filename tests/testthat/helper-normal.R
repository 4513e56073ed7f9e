# Plain-R transcription of the normal routines: the oracle for bitwise tests.
# One double operation per R operation, in the library's order and grouping;
# comparisons go through lt() so that NaN makes them false, as in C.
lt <- function(a, b) isTRUE(a < b)

# Gauss-Legendre rules, negative nodes nearest -1 first, typed from the output
# of tools/gauss_legendre_gen.cpp.
ref_rules <- list(
  "6" = list(
    x = c(-0.93246951420315205, -0.66120938646626448, -0.2386191860831969),
    w = c(0.17132449237917036, 0.36076157304813861, 0.46791393457269104)
  ),
  "12" = list(
    x = c(-0.98156063424671924, -0.90411725637047491, -0.76990267419430469,
          -0.58731795428661748, -0.36783149899818018, -0.12523340851146891),
    w = c(0.047175336386511828, 0.10693932599531843, 0.16007832854334622,
          0.20316742672306592, 0.23349253653835481, 0.24914704581340277)
  ),
  "20" = list(
    x = c(-0.99312859918509488, -0.96397192727791381, -0.91223442825132595,
          -0.83911697182221878, -0.7463319064601508, -0.63605368072651502,
          -0.51086700195082713, -0.37370608871541955, -0.22778585114164507,
          -0.076526521133497338),
    w = c(0.017614007139152118, 0.040601429800386939, 0.062672048334109068,
          0.083276741576704755, 0.10193011981724044, 0.11819453196151841,
          0.13168863844917664, 0.14209610931838204, 0.14917298647260374,
          0.15275338713072584)
  )
)

ref_pnorm5 <- function(z) {
  reflected <- FALSE
  u <- z
  if (lt(z, 0)) {
    u <- -z
    reflected <- TRUE
  }
  t <- 0.2316419 * u
  t <- 1 / (t + 1)
  g <- (-0.5 * u) * u
  g <- exp(g) * 0.398942280401
  q <- 1.330274429 * t - 1.821255978
  q <- q * t + 1.781477937
  q <- q * t - 0.356563782
  q <- q * t + 0.31938153
  q <- q * t
  p <- 1 - g * q
  if (reflected) 1 - p else p
}

ref_rule_name <- function(r) {
  ar <- abs(r)
  if (lt(ar, 0.3)) "6" else if (lt(ar, 0.75)) "12" else "20"
}

# The low-correlation branch with a given rule.
ref_bvnd_low <- function(h, k, r, rule = ref_rule_name(r)) {
  x <- ref_rules[[rule]]$x
  w <- ref_rules[[rule]]$w
  hk <- h * k
  bvn <- 0
  if (lt(0, abs(r))) {
    hs <- (h * h + k * k) * 0.5
    asr <- asin(r)
    for (i in seq_along(x)) {
      sn <- sin(((1 - x[i]) * asr) * 0.5)
      bvn <- bvn + w[i] * exp((sn * hk - hs) / (1 - sn * sn))
      sn <- sin(((x[i] + 1) * asr) * 0.5)
      bvn <- bvn + w[i] * exp((sn * hk - hs) / (1 - sn * sn))
    }
    bvn <- (bvn * asr) / 12.566370614359172
  }
  ref_pnorm5(-h) * ref_pnorm5(-k) + bvn
}

# The high-correlation branch (and the degenerate |r| >= 1) with a given rule.
ref_bvnd_high <- function(h, k, r, rule = ref_rule_name(r)) {
  x <- ref_rules[[rule]]$x
  w <- ref_rules[[rule]]$w
  two_pi <- 6.283185307179586
  hk <- h * k
  if (lt(r, 0)) {
    k <- -k
    hk <- -hk
  }
  bvn <- 0
  if (lt(abs(r), 1)) {
    as <- (1 - r) * (r + 1)
    a <- sqrt(as)
    bs <- (h - k) * (h - k)
    c <- (4 - hk) * 0.125
    d <- (12 - hk) * 0.0625
    e <- -(bs / as + hk) * 0.5
    if (lt(-100, e)) {
      t1 <- ((bs - as) * c) * (1 - (d * bs) / 5)
      bvn <- (exp(e) * a) * ((1 - t1 / 3) + (((c * d) * as) * as) / 5)
    }
    if (lt(-100, hk)) {
      b <- sqrt(bs)
      t2 <- exp(-hk / 2) * sqrt(two_pi)
      t2 <- t2 * ref_pnorm5(-b / a)
      t2 <- t2 * b
      t2 <- t2 * (1 - ((c * bs) * (1 - (d * bs) / 5)) / 3)
      bvn <- bvn - t2
    }
    a2 <- a * 0.5
    for (i in seq_along(x)) {
      for (s in c(-1, 1)) {
        xs <- ((s * x[i] + 1) * a2) * ((s * x[i] + 1) * a2)
        rs <- sqrt(1 - xs)
        e <- -(bs / xs + hk) * 0.5
        if (lt(-100, e)) {
          f <- exp(((1 - rs) * (-hk)) / (2 * (1 + rs))) / rs
          f <- f - ((c * xs) * (1 + d * xs) + 1)
          bvn <- bvn + ((w[i] * a2) * exp(e)) * f
        }
      }
    }
    bvn <- -bvn / two_pi
  }
  if (lt(0, r)) {
    hi <- if (lt(h, k)) k else h
    return(ref_pnorm5(-hi) + bvn)
  }
  bvn <- -bvn
  if (lt(h, k)) bvn <- (bvn + ref_pnorm5(k)) - ref_pnorm5(h)
  bvn
}

ref_bvnd <- function(h, k, r) {
  if (lt(abs(r), 0.925)) ref_bvnd_low(h, k, r) else ref_bvnd_high(h, k, r)
}

ref_band_exit <- function(a, rho) {
  p1 <- ref_pnorm5(a)
  p2 <- ref_pnorm5(-a)
  q1 <- ref_bvnd(a, a, rho)
  q2 <- ref_bvnd(-a, a, rho)
  q3 <- ref_bvnd(a, -a, rho)
  q4 <- ref_bvnd(-a, -a, rho)
  (p1 - p2) - (((q1 - q2) - q3) + q4)
}

# Exact P(X > h, Y > k) from mvtnorm: TVPACK is deterministic for two
# dimensions; the singular r = +-1 goes to Genz-Bretz, which reduces it to one.
mvt_upper <- function(h, k, r) {
  alg <- if (abs(r) == 1) mvtnorm::GenzBretz(abseps = 1e-12) else
    mvtnorm::TVPACK(abseps = 1e-14)
  mvtnorm::pmvnorm(lower = c(h, k), upper = c(Inf, Inf),
                   corr = matrix(c(1, r, r, 1), 2), algorithm = alg)[1]
}

