# Converts every bitmap below the current folder to NAME.pal and NAME.raw
# beside it, each run's plain rows in NAME.log:
#   make -f bitmaps.mk -j"$(nproc)"
# TAVIKONE names the program (tavikone on the PATH by default). Names that
# hold blanks or colons do not work in make.
TAVIKONE ?= tavikone
BITMAPS := $(shell find . -name '*.bmp')

all: $(BITMAPS:.bmp=.pal) $(BITMAPS:.bmp=.raw)

# A failed conversion leaves no output that looks up to date.
.DELETE_ON_ERROR:

# One pattern rule with two targets makes both in one run. Standard input
# is /dev/null, so no rule waits for a key, and TERM=dumb writes plain rows.
%.pal %.raw: %.bmp
	@TERM=dumb $(TAVIKONE) '$<' '$*.pal' '$*.raw' </dev/null >'$*.log' 2>&1 || \
	    { s=$$?; echo "failed ($$s): $<"; cat '$*.log'; exit $$s; }
