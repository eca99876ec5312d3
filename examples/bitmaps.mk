# Converts every bitmap below the current folder to NAME.pal and NAME.raw
# beside it, each run's plain rows in NAME.log:
#   make -f bitmaps.mk -j"$(nproc)"
# TAVIKONE names the program (tavikone on the PATH by default).
TAVIKONE ?= tavikone

# make splits names at blanks, reads ":" and "|" as rule syntax, expands
# "*", "?" and "[" as wildcards and a leading "~" as a home folder: a
# bitmap whose path holds one of these is named on standard error and left
# out. Every other name converts.
UNFIT := \( -path '*[[[:space:]:|*?]*' -o -path './~*' \)
BITMAPS := $(shell find . -name '*.bmp' ! $(UNFIT))
$(shell find . -name '*.bmp' $(UNFIT) -exec printf 'not converted, make cannot hold the name: %s\n' {} + >&2)
OUTPUTS := $(BITMAPS:.bmp=.pal) $(BITMAPS:.bmp=.raw)

# The names are read after the makefile, so that a ";" or a "$" in one is
# part of the name, not of the makefile's text.
.SECONDEXPANSION:
all: $$(OUTPUTS)

# A failed conversion leaves no output that looks up to date.
.DELETE_ON_ERROR:

# One pattern rule with two targets makes both in one run. The names reach
# the shell through the environment, never as its text, so that no quote,
# backquote or "$" in a name is read as a command. Standard input is
# /dev/null, so no rule waits for a key, and TERM=dumb writes plain rows.
%.pal %.raw: export bitmap = $<
%.pal %.raw: export base = $*
%.pal %.raw: %.bmp
	@TERM=dumb $(TAVIKONE) "./$$bitmap" "./$$base.pal" "./$$base.raw" </dev/null >"./$$base.log" 2>&1 || \
	    { s=$$?; printf 'failed (%s): %s\n' $$s "$$bitmap"; cat "./$$base.log"; exit $$s; }
