# The chain entries under test and plain-R transcriptions of the correlation
# matrix, the chain and the summation, written operation by operation (no
# sum(), no vectorized shortcuts that could regroup the arithmetic).

chain_bound_entry <- function(x, n, k, crit) {
  .Call("file5d5320db", x, n, k, crit, PACKAGE = "quorvex")
}

chain_links_entry <- function(x, n, threads = 1L, progress = FALSE) {
  .Call("quorvex_chain_links", x, n, threads, progress, PACKAGE = "quorvex")
}

# variant 0: straightforward; 1/2: fast full, best/portable instruction set;
# 3/4: fast packed, best/portable.
cormat_probe <- function(x, n, variant, threads = 1L) {
  .Call("quorvex_cormat_probe", x, n, variant, threads, PACKAGE = "quorvex")
}

# variant 0: straightforward walk on a k x k view; 1: fast chain, full;
# 2: fast chain, packed.
chain_probe <- function(A, k, variant, threads = 1L) {
  .Call("quorvex_chain_probe", A, k, variant, threads, PACKAGE = "quorvex")
}

# One band-exit probability per (a, rho), from the exported per-point
# function, so that sums can be formed in R in their own order.
probfun_probe <- function(a, rho) band_exit(a, rho)

# Rows along a line, each correlated with the one before; shuffled, the chain
# has to find its way through them.
line_rows <- function(p, N, rho, seed, shuffle = FALSE) {
  set.seed(seed)
  x <- matrix(rnorm(p * N), p)
  for (i in 2:p) x[i, ] <- rho * x[i - 1, ] + sqrt(1 - rho^2) * x[i, ]
  if (shuffle) x <- x[sample(p), ]
  x
}

has_avx2 <- function() .Call("quorvex_kernel_has_avx2", PACKAGE = "quorvex")

# A p x p matrix given by rows, as the row-major vector the chain reads.
by_rows <- function(m) as.vector(t(m))

# The strict upper triangle of a row-major p x p vector, row by row.
packed_upper <- function(A, p) {
  tm <- matrix(A, p, p)  # tm[j, i] is element (i, j)
  tm[lower.tri(tm)]
}

# A(i * p + j) = |sum over m of ((x(i,m) * x(j,m)) / n) / (r_j * r_i)|.
ref_abs_cor <- function(x, n) {
  p <- nrow(x)
  s <- ref_row_mean_squares(x, n)
  A <- numeric(p * p)
  for (i in seq_len(p)) {
    for (j in seq_len(p)) {
      acc <- 0
      for (m in seq_len(ncol(x))) {
        u <- x[i, m]
        v <- x[j, m]
        ri <- suppressWarnings(sqrt(s[i]))
        rj <- suppressWarnings(sqrt(s[j]))
        d <- rj * ri
        t <- u * v
        t <- t / n
        t <- t / d
        acc <- t + acc
      }
      A[(i - 1) * p + j] <- abs(acc)
    }
  }
  A
}

# The chain on A (row-major) read as a k x k view; 0-based positions as in
# the library, translated at every access. Fails with "index out of bounds"
# where an access leaves A.
ref_chain <- function(A, k) {
  marker <- -10
  L <- length(A)
  get <- function(q) {
    if (q < 0 || q >= L) stop("index out of bounds")
    A[q + 1]
  }
  put <- function(q) {
    if (q < 0 || q >= L) stop("index out of bounds")
    A[q + 1] <<- marker
  }
  linkcor <- numeric(k - 1)
  from <- to <- integer(k - 1)
  store <- function(t, v) {
    if (t >= k - 1) stop("index out of bounds")
    linkcor[t + 1] <<- v
  }
  split <- function(q) c(trunc(q / k), q - trunc(q / k) * k)
  remove_pair <- function(u, v) {
    put(u * k + v)
    put(v * k + u)
  }
  remove_vertex <- function(v) {
    for (j in seq_len(k) - 1) {
      put(v * k + j)
      put(j * k + v)
    }
  }
  for (i in seq_len(k) - 1) put(i * (k + 1))
  best <- get(0)
  q <- -1
  for (j in seq_len(L - 1)) {
    if (!is.na(A[j + 1]) && A[j + 1] > best) {
      best <- A[j + 1]
      q <- j
    }
  }
  store(0, best)
  rc <- split(q)
  remove_pair(rc[1], rc[2])
  from[1] <- rc[1]
  to[1] <- rc[2]
  a <- rc[1]
  b <- rc[2]
  for (t in seq_len(max(k - 2, 0))) {
    best <- get(a * k)
    q <- a * k
    for (e in c(a, b)) {
      for (j in seq_len(k) - 1) {
        v <- get(e * k + j)
        if (!is.na(v) && !is.na(best) && v > best) {
          best <- v
          q <- e * k + j
        }
      }
    }
    store(t, best)
    rc <- split(q)
    remove_pair(rc[1], rc[2])
    from[t + 1] <- rc[1]
    to[t + 1] <- rc[2]
    if (rc[1] == a) {
      remove_vertex(a)
      remove_pair(b, rc[2])
      a <- b
      b <- rc[2]
    } else {
      remove_vertex(b)
      remove_pair(a, rc[2])
      b <- rc[2]
    }
  }
  list(linkcor = linkcor, from = as.integer(from), to = as.integer(to))
}

# out(i) = sum over j, in increasing j, of probfun(crit(i), linkcor(j)).
ref_chain_bound <- function(x, n, k, crit) {
  links <- ref_chain(ref_abs_cor(x, n), k)$linkcor
  out <- numeric(k)
  for (i in seq_len(k)) {
    if (i > length(crit)) stop("index out of bounds")
    acc <- 0
    for (j in seq_along(links)) acc <- probfun_probe(crit[i], links[j]) + acc
    out[i] <- acc
  }
  out
}

