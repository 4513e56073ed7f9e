# The golden cases: every user-level answer on small fixed inputs, with every
# argument written out (so that a change of default cannot hide in them).
# tools/golden.R records them into fixtures/golden.csv; test-golden.R
# recomputes them and compares bit for bit. Each case is a function giving a
# numeric (or, for file digests, character) vector.

golden_inputs <- function(dir) {
  set.seed(20240601)
  walk <- apply(matrix(rnorm(60 * 30), 60), 1, cumsum)
  rownames(walk) <- paste0("v", seq_len(nrow(walk)))
  holes <- walk
  holes[cbind(c(2, 5, 5, 17), c(3, 1, 40, 60))] <- NA
  holes[9, ] <- 1.5
  holes[21, ] <- 0
  set.seed(20240602)
  freq <- runif(40, 0.05, 0.5)
  geno <- t(vapply(freq, function(f) rbinom(50, 2, f), numeric(50)))
  geno[cbind(c(1, 4, 4, 30), c(2, 7, 8, 50))] <- NA
  geno[12, ] <- 2
  written <- file.path(dir, "written")
  write_plink(geno, written, chromosome = rep(c(1, 2), c(25, 15)), position = 1:40 * 100,
              id = paste0("rs", 1:40), individuals = paste0("i", 1:50), a1 = "A", a2 = "G",
              variables = "rows")
  simulated <- file.path(dir, "simulated")
  simulate_plink(simulated, markers = 300, individuals = 60, chromosomes = 2, missing = 0.02,
                 seed = 5, monomorphic = 0.01, recombination = 0.3, block = c(4, 36),
                 spacing = 3000, threads = 1L, progress = FALSE)
  set.seed(20240603)
  list(walk = walk, holes = holes, geno = geno, written = written, simulated = simulated,
       y = rnorm(60), yg = rnorm(50), z = setNames(c(rnorm(29), 4.1), rownames(walk)),
       zg = c(rnorm(39), 3.9))
}

# f's value, computed on the first call only: the threshold and its m_eff
# are separate cases (m_eff may change on purpose) from one computation.
once <- function(f) {
  value <- NULL
  function() {
    if (is.null(value)) value <<- f()
    value
  }
}

golden_cases <- function(dir) {
  d <- golden_inputs(dir)
  fs <- plink_fileset(d$written)
  sim <- plink_fileset(d$simulated)
  crits <- c(1.5, 2.5, 3, 4, 6)
  two_chrom <- rep(c("a", "b"), each = 15)
  cases <- list()
  add <- function(name, f) cases[[name]] <<- f
  levels <- function(th) c(th$crit, th$bound, th$p_threshold, th$single, th$bonferroni,
                           th$sidak, th$tests, th$chromosomes$bound)
  links <- function(l) c(l$from, l$to, l$cor)

  for (alt in c("two.sided", "greater")) for (center in c(FALSE, TRUE)) {
    tag <- sprintf("%s/center=%s", alt, center)
    for (order in 1:3) for (window in list(4L, 100L, NULL)) {
      # order 3 costs some thirty times order 2: fewer rows, and every pair
      # of them is already within a window of 100
      if (order == 3 && identical(window, 100L)) next
      wtag <- if (is.null(window)) "all" else window
      local({
        o <- order; w <- window; a <- alt; ce <- center
        x <- if (o == 3) d$walk[1:12, ] else d$walk
        th <- once(function() critical_value(x, alpha = 0.05, n = 60, threads = 1L,
                                             progress = FALSE, method = "tree", window = w,
                                             center = ce, chromosome = NULL, alternative = a,
                                             order = o, variables = "rows"))
        add(sprintf("critical_value/tree/order=%d/window=%s/%s", o, wtag, tag),
            function() levels(th()))
        add(sprintf("m_eff/tree/order=%d/window=%s/%s", o, wtag, tag),
            function() { t <- th(); c(t$m_eff, t$chromosomes$m_eff) })
        add(sprintf("fwer_bound/tree/order=%d/window=%s/%s", o, wtag, tag), function()
          fwer_bound(x, crits, n = 60, threads = 1L, progress = FALSE, method = "tree",
                     window = w, center = ce, chromosome = NULL, alternative = a, order = o,
                     variables = "rows"))
      })
    }
    local({
      a <- alt; ce <- center
      th <- once(function() critical_value(d$walk, alpha = 1e-4, n = 60, threads = 1L,
                                           progress = FALSE, method = "chain", window = 100L,
                                           center = ce, chromosome = NULL, alternative = a,
                                           order = 1L, variables = "rows"))
      add(sprintf("critical_value/chain/%s", tag), function() levels(th()))
      add(sprintf("m_eff/chain/%s", tag), function() th()$m_eff)
      add(sprintf("fwer_bound/chain/%s", tag), function()
        fwer_bound(d$walk, crits, n = 60, threads = 1L, progress = FALSE, method = "chain",
                   window = 100L, center = ce, chromosome = NULL, alternative = a, order = 1L,
                   variables = "rows"))
      add(sprintf("tree_links/%s", tag), function()
        links(tree_links(d$walk, window = 4L, alternative = a, center = ce, chromosome = NULL,
                         threads = 1L, progress = FALSE, variables = "rows")))
      add(sprintf("tree_links/holes/%s", tag), function()
        links(suppressMessages(tree_links(d$holes, window = 4L, alternative = a, center = ce,
                                          chromosome = NULL, threads = 1L, progress = FALSE,
                                          variables = "rows"))))
      for (order in 1:2) local({
        o <- order
        add(sprintf("adjusted_p/tree/order=%d/%s", o, tag), function()
          adjusted_p(d$walk, d$z, n = 60, threads = 1L, progress = FALSE, method = "tree",
                     window = 100L, center = ce, chromosome = NULL, alternative = a,
                     order = o, variables = "rows"))
        add(sprintf("critical_value/holes/order=%d/%s", o, tag), function()
          levels(suppressMessages(critical_value(
            d$holes, alpha = 0.01, n = 60, threads = 1L, progress = FALSE, method = "tree",
            window = 100L, center = ce, chromosome = NULL, alternative = a, order = o,
            variables = "rows"))))
      })
      add(sprintf("adjusted_p/chain/%s", tag), function()
        adjusted_p(d$walk, d$z, n = 60, threads = 1L, progress = FALSE, method = "chain",
                   window = 100L, center = ce, chromosome = NULL, alternative = a,
                   order = 1L, variables = "rows"))
      add(sprintf("critical_value/chromosomes/%s", tag), function()
        levels(critical_value(d$walk, alpha = 0.05, n = 60, threads = 2L, progress = FALSE,
                              method = "tree", window = 5L, center = ce,
                              chromosome = two_chrom, alternative = a, order = 2L,
                              variables = "rows")))
      add(sprintf("fwer_mc/%s", tag), function() {
        set.seed(7)
        fwer_mc(d$walk, crits, nsim = 3000, n = 60, center = ce, alternative = a,
                threads = 1L, progress = FALSE, variables = "rows")$fwer
      })
      add(sprintf("fwer_perm/%s", tag), function() {
        set.seed(8)
        fwer_perm(d$walk, d$y, crits, nperm = 3000, center = ce, alternative = a,
                  threads = 1L, progress = FALSE, variables = "rows")$fwer
      })
      add(sprintf("perm_threshold/%s", tag), function() {
        set.seed(9)
        perm_threshold(d$walk, d$y, alpha = 0.05, nperm = 3000, center = ce,
                       alternative = a, threads = 1L, progress = FALSE,
                       variables = "rows")$crit
      })
    })
  }
  add("chain_bound", function()
    chain_bound(d$walk, crits, n = 60, threads = 1L, progress = FALSE, variables = "rows"))
  add("chain_links", function()
    links(chain_links(d$walk, n = 60, threads = 1L, progress = FALSE, variables = "rows")))
  add("standardize_stats", function()
    unname(standardize_stats(d$walk, seq(-3, 3, length.out = 30), n = 60, variables = "rows")))

  # PLINK filesets: the written files themselves, and every function over them
  add("files/written", function()
    unname(tools::md5sum(paste0(d$written, c(".bed", ".bim", ".fam")))))
  add("files/simulated", function()
    unname(tools::md5sum(paste0(d$simulated, c(".bed", ".bim", ".fam")))))
  for (alt in c("two.sided", "greater")) for (order in 1:2) local({
    a <- alt; o <- order
    tag <- sprintf("order=%d/%s", o, a)
    th <- once(function() suppressMessages(critical_value(
      fs, alpha = 0.05, n = 1L, threads = 1L, progress = FALSE, method = "tree", window = 10L,
      center = TRUE, chromosome = NULL, alternative = a, order = o, variables = "columns")))
    add(paste0("critical_value/bed/", tag), function() levels(th()))
    add(paste0("m_eff/bed/", tag), function() { t <- th(); c(t$m_eff, t$chromosomes$m_eff) })
    add(paste0("critical_value/simulated/", tag), function()
      levels(suppressMessages(critical_value(
        sim, alpha = 0.05, n = 1L, threads = 1L, progress = FALSE, method = "tree",
        window = 20L, center = TRUE, chromosome = NULL, alternative = a, order = o,
        variables = "columns"))))
    add(paste0("adjusted_p/bed/", tag), function()
      suppressMessages(adjusted_p(fs, d$zg, n = 1L, threads = 1L, progress = FALSE,
                                  method = "tree", window = 10L, center = TRUE,
                                  chromosome = NULL, alternative = a, order = o,
                                  variables = "columns")))
  })
  for (alt in c("two.sided", "greater")) local({
    a <- alt
    add(paste0("tree_links/bed/", a), function()
      links(suppressMessages(tree_links(fs, window = 10L, alternative = a, center = TRUE,
                                        chromosome = NULL, threads = 1L, progress = FALSE,
                                        variables = "columns"))))
    add(paste0("fwer_mc/bed/", a), function() {
      set.seed(10)
      suppressMessages(fwer_mc(fs, crits, nsim = 3000, n = 1L, center = TRUE, alternative = a,
                               threads = 1L, progress = FALSE, variables = "columns"))$fwer
    })
    add(paste0("fwer_perm/bed/", a), function() {
      set.seed(11)
      suppressMessages(fwer_perm(fs, d$yg, crits, nperm = 3000, center = TRUE,
                                 alternative = a, threads = 1L, progress = FALSE,
                                 variables = "columns"))$fwer
    })
    add(paste0("perm_threshold/bed/", a), function() {
      set.seed(12)
      suppressMessages(perm_threshold(fs, d$yg, alpha = 0.05, nperm = 3000, center = TRUE,
                                      alternative = a, threads = 1L, progress = FALSE,
                                      variables = "columns"))$crit
    })
  })
  cases
}

# Doubles as C99 hexadecimal floats, so the fixture holds every bit.
golden_encode <- function(v) {
  if (is.character(v)) return(v)
  v <- as.double(v)
  ifelse(is.na(v), "NA", sprintf("%a", v))
}
