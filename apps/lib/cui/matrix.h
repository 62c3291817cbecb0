/*
 * matrix.h --
 *
 *    cui::Matrix: a grid of cells that grows on demand.  Every row always
 *    has the column count's length, so a cell (row, column) inside the
 *    counts exists; access outside them stops the program.
 */
#pragma once

#include <vector>

#include "cui/cuiAssert.h"

namespace cui {

template <typename Cell>
class Matrix
{
public:
   unsigned int GetRowCount() const { return (unsigned int)rows.size(); }
   unsigned int GetColumnCount() const { return columns; }
   bool IsEmpty() const { return rows.empty() || columns == 0; }

   Cell &At(unsigned int row, unsigned int column)
   {
      Check(row, column);
      return rows[row][column];
   }
   const Cell &At(unsigned int row, unsigned int column) const
   {
      Check(row, column);
      return rows[row][column];
   }

   /* Makes (row, column) a cell of the grid: new rows and columns hold
    * default cells. */
   void Grow(unsigned int row, unsigned int column)
   {
      if (row + 1 > rows.size()) {
         rows.resize(row + 1, std::vector<Cell>(columns));
      }
      if (column + 1 > columns) {
         columns = column + 1;
         for (std::vector<Cell> &r : rows) {
            r.resize(columns);
         }
      }
   }

   void Clear()
   {
      rows.clear();
      columns = 0;
   }

private:
   void Check(unsigned int row, unsigned int column) const
   {
      CUI_ASSERT(CUI_UNIT("matrix"), row < rows.size());
      CUI_ASSERT(CUI_UNIT("matrix"), column < columns);
   }

   std::vector<std::vector<Cell>> rows;
   unsigned int columns = 0;
};

} // namespace cui
