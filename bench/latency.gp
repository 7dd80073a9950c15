# latency.gp: median latency against database size, from zemdb_bench's
# growth.dat.  gnuplot -e "data='growth.dat'; output='latency.png'" latency.gp
set terminal pngcairo size 900,600 noenhanced font ",11"
set output output
set title "zemdb: median latency against database size (system root on tmpfs)"
set xlabel "attributes in the database"
set ylabel "median latency (microseconds)"
set logscale xy
set xrange [70:140000]
set xtics ("100" 100, "10,000" 10000, "100,000" 100000)
set grid
set key at graph 0.98, graph 0.63 right top box opaque
set pointsize 1.3
plot data using 1:4 with linespoints lw 2 pt 7 title "zemdb_add_attribute, 3 components", \
     data using 1:2 with linespoints lw 2 pt 5 title "zemdb_get_value", \
     data using 1:3 with linespoints lw 2 pt 9 title "zemdb_check_presence", \
     data using 1:6 with linespoints lw 2 dt 2 pt 6 lc rgb "#e08000" title "floor of the creation: 3 bare device round trips + 1 read + 1 flock pair", \
     data using 1:5 with linespoints lw 2 dt 2 pt 4 lc rgb "#404040" title "floor of the reads: bare open, read, close"
